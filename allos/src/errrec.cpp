#include "errrec.h"

#include <cstring>
#include <string_view>

#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "display.h"
#include "narrow.h"
#include "pockutil.h"
#include "space.h"
#include "startup.h"
#include "symbol.h"
#include "sysname.h"
#include "sysvar.h"

const char16_t* const dmx_property_names[DMX_PROPERTIES] = {
    u"Message", u"EN", u"ENX", u"InternalLocation", u"HelpURL",
    u"OSError", u"DM", u"Category", u"Vendor", u"EM",
};

// Integrity code of a ⎕DMX object that lacks a property.
constexpr int CHK_DMX = 173;

// The event record in RS_EVENT: a two-item nested vector, ⎕EN and ⎕DM.
enum EventItem : uint32_t { EV_EN, EV_DM, EV_ITEMS };

// ================================================================ texts as arrays

static std::u32string code_points(std::u16string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    }
    out.push_back(c);
  }
  return out;
}

// A character vector in its narrowest character type (a new reference).
static Pocket* text_vector(std::u32string_view s) {
  bool wide = false;
  for (char32_t c : s) wide |= c > 0xFFFF;
  Pocket* p = new_vector(wide ? wchar32 : wchar16, static_cast<uint32_t>(s.size()));
  if (wide) {
    std::memcpy(data_of(p), s.data(), 4 * s.size());
  } else {
    char16_t* d = static_cast<char16_t*>(data_of(p));
    for (size_t i = 0; i < s.size(); i++) d[i] = static_cast<char16_t>(s[i]);
  }
  narrow_in_place(p);
  return p;
}

static Pocket* text_vector(std::u16string_view s) { return text_vector(code_points(s)); }
static Pocket* utf8_vector(std::string_view s) { return text_vector(msgcat_utf16(s)); }

// Stores a new reference in item i of the nested array held by r. The item
// is made before r is read, so a compaction while making it does no harm.
static void put(LocalRoot& r, uint32_t i, Pocket* item) { slots_of(r.p())[i] = addr_of(item); }

// ================================================================ the parts of a record

std::u16string errrec_event_message(const AplError& e) {
  if ((e.flags & ERR_EM) && !e.em.empty()) return e.em;
  return msgcat_utf16(error_standard_message(e.en, e.os_code));
}

int errrec_message_id(const AplError& e) {
  if (e.en == EXCEPTION && e.msgid == 0) return MSG_NET_EXCEPTION;
  return e.msgid;
}

std::u16string errrec_message(const AplError& e) {
  if (e.flags & ERR_MESSAGE) return e.message;
  return msgcat_message(errrec_message_id(e), e.args.data(), e.args.size());
}

std::u16string errrec_os_text(const AplError& e) {
  if (!e.os_text.empty() || e.os_source != OS_ERRNO) return e.os_text;
  return msgcat_utf16(error_os_text(e.os_code));
}

int errrec_output_setting() { return static_cast<int>(param_get_int("DMXOUTPUTONERROR", 2)); }

// The source module without its directory.
static std::string_view module_name(const char* file) {
  if (!file) return {};
  std::string_view f(file);
  size_t slash = f.find_last_of("/\\");
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

// ================================================================ building

// Everything a record holds, as plain text and numbers, worked out before the
// workspace is touched.
struct RecordText {
  int en;               // as ⎕EN reports it
  int enx;
  std::u16string message, em, help_url, category, vendor, os_text;
  std::string module;
  uint32_t line;
  int os_source;
  int64_t os_code;
};

static RecordText record_text(const AplError& e) {
  RecordText t;
  int id = errrec_message_id(e);
  t.en = error_reported_number(e.en);
  t.enx = msgcat_enx(id);
  t.message = errrec_message(e);
  t.em = errrec_event_message(e);
  t.help_url = msgcat_help_url(id);
  t.category = msgcat_category_name(msgcat_category(id));
  t.vendor = e.vendor;
  t.os_text = errrec_os_text(e);
  t.module = module_name(e.file);
  t.line = e.line;
  t.os_source = e.os_source;
  t.os_code = e.os_code;
  return t;
}

// The ⎕DMX matrix for t, with dm (borrowed) as its DM property.
static Pocket* dmx_build(const RecordText& t, Pocket* dm_in) {
  LocalRoot dm(dm_in);
  LocalRoot m(new_matrix(nested, DMX_PROPERTIES, 2), true);
  for (uint32_t k = 0; k < DMX_PROPERTIES; k++) put(m, 2 * k, text_vector(std::u16string_view(dmx_property_names[k])));
  auto value = [&m](DmxProperty k, Pocket* v) { put(m, 2 * k + 1, v); };
  value(DMX_MESSAGE, text_vector(t.message));
  value(DMX_EN, make_int_scalar(t.en));
  value(DMX_ENX, make_int_scalar(t.enx));
  {
    LocalRoot loc(new_vector(nested, 2), true);
    put(loc, 0, utf8_vector(t.module));
    put(loc, 1, make_int_scalar(t.line));
    value(DMX_INTERNAL_LOCATION, loc.give());
  }
  value(DMX_HELP_URL, text_vector(t.help_url));
  {
    LocalRoot os(new_vector(nested, 3), true);
    put(os, 0, make_int_scalar(t.os_source));
    put(os, 1, make_int_scalar(t.os_code));
    put(os, 2, text_vector(t.os_text));
    value(DMX_OS_ERROR, os.give());
  }
  take_ref(dm.p());
  value(DMX_DM, dm.p());
  value(DMX_CATEGORY, text_vector(t.category));
  value(DMX_VENDOR, text_vector(t.vendor));
  value(DMX_EM, text_vector(t.em));
  return m.give();
}

// ⎕DM: three character vectors (a new reference).
static Pocket* dm_build(const std::string* lines) {
  LocalRoot dm(new_vector(nested, 3), true);
  for (uint32_t i = 0; i < 3; i++) put(dm, i, utf8_vector(lines[i]));
  return dm.give();
}

// Replaces the event record with (en, dm); dm borrowed, null: empty.
static void event_store(int en, Pocket* dm_in) {
  LocalRoot dm(dm_in);
  LocalRoot ev(new_vector(nested, EV_ITEMS), true);
  put(ev, EV_EN, make_int_scalar(en));
  Pocket* d = dm.p() ? dm.p() : perm_empty_char();
  take_ref(d);
  put(ev, EV_DM, d);
  root_set(RS_EVENT, ev.p());
}

// ================================================================ recording

std::vector<std::string> errrec_record(const AplError& e, const char* statement, uint32_t caret_column) {
  RecordText t = record_text(e);
  // The three lines of the display, as ⎕DM holds them.
  std::string lines[3];
  lines[0] = msgcat_utf8(t.em);
  bool with_statement = statement && e.en != INPUT_INTERRUPT && e.en != EOF_INTERRUPT;
  bool with_caret = with_statement && caret_column != ERRREC_NO_CARET && e.en != 1001 && e.en != 1002 &&
                    e.en != EVENT_CUTSTACK;
  if (with_statement) lines[1] = statement;
  if (with_caret) lines[2] = std::string(caret_column, ' ') + "∧";

  std::vector<std::string> shown;
  shown.push_back(lines[0]);
  if ((errrec_output_setting() & 1) && !t.message.empty()) {
    std::string m = msgcat_utf8(t.message);
    if (!t.os_text.empty()) m += " (\"" + msgcat_utf8(t.os_text) + "\")";
    shown.push_back(m);
  }
  if (with_statement) shown.push_back(lines[1]);
  if (with_caret) shown.push_back(lines[2]);

  try {
    LocalRoot dm(dm_build(lines), true);
    LocalRoot dmx(dmx_build(t, dm.p()), true);
    event_store(t.en, dm.p());
    sysvar_restore(SV_DMX, dmx.give());
  } catch (const AplError&) {
    // No room for the record: what the workspace held of the last one goes,
    // and ⎕EN alone is kept if even that fits.
    sysvar_restore(SV_DMX, nullptr);
    root_set(RS_EVENT, nullptr);
    try {
      event_store(t.en, nullptr);
    } catch (const AplError&) {
    }
  }
  return shown;
}

// ================================================================ reading

static Pocket* event_item(uint32_t i) {
  Pocket* ev = root_pocket(RS_EVENT);
  return ev ? pk(slots_of(ev)[i]) : nullptr;
}

int errrec_en() {
  Pocket* en = event_item(EV_EN);
  if (!en) return 0;
  LocalRoot r(en);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, int32);
  cursor_next(&c);
  return c.as_int();
}

Pocket* errrec_dm() {
  Pocket* dm = event_item(EV_DM);
  if (!dm) dm = perm_empty_char();
  take_ref(dm);
  return dm;
}

// The record of "no event yet": empty texts, numbers 0.
static Pocket* dmx_empty() {
  RecordText t{};
  return dmx_build(t, perm_empty_char());
}

static uint32_t name_length(const char16_t* s) { return uint32_t(std::char_traits<char16_t>::length(s)); }

// The object that ⎕DMX gives: a namespace that no name holds, whose
// variables are the properties of the record m (borrowed). Its names can't
// be assigned, and it shows as the property table, a name and a value per
// row (its display form).
static Pocket* dmx_object(Pocket* m_in) {
  LocalRoot m(m_in);
  LocalRoot ref(ns_new(ns_root(), nullptr), true);
  ns_add_flags(ns_body(ref.a), NSF_READONLY);
  for (uint32_t k = 0; k < DMX_PROPERTIES; k++) {
    const char16_t* name = dmx_property_names[k];
    Pocket* s = sym_find_in(ns_body(ref.a), name, name_length(name), wchar16, sym_create_standard);
    Pocket* v = pk(slots_of(m.p())[2 * k + 1]);
    take_ref(v);
    sym_assign(s, addr_of(v), NC_VARIABLE);
  }
  DisplayOptions o;
  int32_t avu[256];
  display_options_current(&o, avu);
  LocalRoot df(format_array(m.p(), o), true);
  ns_set_display_form(ns_body(ref.a), df.p());
  return ref.give();
}

// An error keeps its record as the matrix of names and values; the object
// is made from it when ⎕DMX is first referenced, so that the errors a trap
// catches and nobody examines cost no namespace.
Pocket* errrec_dmx() {
  Pocket* d = sysvar_slot(SV_DMX);
  if (!d) {
    // Made when first needed; WS FULL if it can't be.
    sysvar_restore(SV_DMX, dmx_empty());
    d = sysvar_slot(SV_DMX);
  }
  if (!ns_body(addr_of(d))) {
    sysvar_restore(SV_DMX, dmx_object(d));
    d = sysvar_slot(SV_DMX);
  }
  take_ref(d);
  return d;
}

Pocket* errrec_dmx_property(Pocket* dmx, DmxProperty k) {
  if (Pocket* b = ns_body(addr_of(dmx))) {
    const char16_t* name = dmx_property_names[k];
    Pocket* s = sym_find_in(b, name, name_length(name), wchar16, sym_create_none);
    if (!s || !is_pocket_ref(sym_value(s))) system_error(CHK_DMX, 1);
    return pk(sym_value(s));
  }
  return pk(slots_of(dmx)[2 * k + 1]);
}

// ================================================================ ⎕EN ⎕DM ⎕EM

static Pocket* niladic_en() { return make_int_scalar(errrec_en()); }
static Pocket* niladic_dm() { return errrec_dm(); }

// ⎕EM: the standard message of each number; a scalar gives a text, a vector
// a vector of texts.
static Pocket* quad_em(Pocket* w) {
  if (!is_array(w)) raise_error(DOMAIN_ERROR);
  if (rank_of(w) > 1) raise_error(RANK_ERROR);
  uint32_t n = count_of(w);
  if (n == 0) {
    take_ref(perm_empty_char());
    return perm_empty_char();
  }
  if (eltype_of(w) == nested || !(eltype_desc[eltype_of(w)].flags & EF_NUMERIC)) raise_error(DOMAIN_ERROR);
  LocalRoot rw(w);
  Cursor c;
  cursor_open(&c, &rw);
  cursor_set_target(&c, int32);
  std::vector<int32_t> numbers(n);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    if (c.as_int() < 0) raise_error(DOMAIN_ERROR);
    numbers[i] = c.as_int();
  }
  if (rank_of(rw.p()) == 0) return utf8_vector(error_standard_message(numbers[0]));
  LocalRoot z(new_vector(nested, n), true);
  for (uint32_t i = 0; i < n; i++) put(z, i, utf8_vector(error_standard_message(numbers[i])));
  return z.give();
}

// ================================================================ registration

// Index bytes of the names served here.
constexpr uint8_t NL_EN = 0x15, NL_DM = 0x23, FN_EM = 0x79;

void errrec_register() {
  sysname_set_niladic(NL_EN, niladic_en);
  sysname_set_niladic(NL_DM, niladic_dm);
  sysname_set_monadic(FN_EM, quad_em);
  sysvar_set_hooks(SV_DMX, errrec_dmx, nullptr);
}
