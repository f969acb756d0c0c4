// msgcat: the message catalogue and the system's own message formatter.
//
// The catalogue holds the detailed messages that a raise selects by message
// id and that ⎕DMX shows in its Message, Category and ENX properties. The
// messages stand in categories (slots 1-29 of a 31-slot table; slots 0 and 30
// are empty, slot 19 holds no messages). A message id k ≥ 1 counts through
// all messages in category order; id 0 means no detail. The rows are in
// msgcat.def.
//
// Placeholders are filled by msgcat_format, never by the C library's wide
// printf: %ls a text, %i and %d a signed integer, %u and %lu an unsigned
// one, %x an unsigned one in hexadecimal, %% a percent sign.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

constexpr int MSGCAT_SLOTS = 31;
constexpr int MSGCAT_COUNT = 520;

// Message ids that the interpreter raises by name.
enum MessageId : int {
  MSG_NONE = 0,
  MSG_SIGNAL_NUMBER = 9,      // "Invalid error number for signal"
  MSG_DMX_NAME = 10,          // "Unexpected name in signalled ⎕DMX specification"
  MSG_DMX_DUPLICATE = 11,     // "Duplicate name in signalled ⎕DMX specification"
  MSG_DMX_VALUE = 12,         // "Unexpected value in signalled ⎕DMX specification"
  MSG_DMX_FORMAT = 13,        // "Incorrect ⎕DMX specification format"
  MSG_DMX_WITH_LEFT = 14,     // "Cannot provide nested right argument and a left argument"
  MSG_SIGNAL_TEXT = 15,       // "A signalled message must be a character vector or scalar"
  MSG_DMX_CREATE = 26,        // "An error occurred creating the ⎕DMX information"
  MSG_NET_EXCEPTION = 97,     // "A .NET exception has occurred. Check ⎕EXCEPTION for details"
};

// ---------------------------------------------------------------- lookup

// The text of message id k with its placeholders unfilled; null when k is
// not a message id (0, negative, above MSGCAT_COUNT).
const char16_t* msgcat_text(int msgid);
// The category slot of a message id (0 when none) and its position within
// the category from 1 (ENX; 0 when none).
int msgcat_category(int msgid);
int msgcat_enx(int msgid);
// A slot's category name ("" for the empty slots 0 and 30 and out of range),
// the id of its first message and its number of messages.
const char16_t* msgcat_category_name(int slot);
int msgcat_first_id(int slot);
int msgcat_count(int slot);

// ---------------------------------------------------------------- formatting

enum FormatStatus {
  FORMAT_OK,        // the text and a terminating 0 fit: *len is the text's length
  FORMAT_NO_ROOM,   // the buffer was too small
  FORMAT_FAILED,    // a bad directive, a missing argument or one of the wrong kind
};
FormatStatus msgcat_format_into(char16_t* out, size_t capacity, const char16_t* fmt,
                                const ErrorArg* args, size_t nargs, size_t* len);

// The formatted text: formatted into a buffer of `initial` characters and,
// while it does not fit, again into one twice as large. Nothing when the
// formatting fails.
constexpr size_t MSGCAT_BUFFER = 256;
std::optional<std::u16string> msgcat_format(const char16_t* fmt, const ErrorArg* args, size_t nargs,
                                            size_t initial = MSGCAT_BUFFER);

// The Message property for a message id: "" for id 0, the text with its
// arguments filled in, or MSGCAT_FORMAT_FAILED when that fails.
extern const char16_t* const MSGCAT_FORMAT_FAILED;
std::u16string msgcat_message(int msgid, const ErrorArg* args, size_t nargs);

// The HelpURL property: the help host, "dmx/", the interpreter version, "/",
// the category name (letters and digits kept, blanks dropped, any other byte
// as % and two hexadecimal digits), "/" and ENX; "" when ENX is 0.
extern const char* const MSGCAT_HELP_HOST;
extern const char* const MSGCAT_VERSION;
std::u16string msgcat_help_url(int msgid);

// ---------------------------------------------------------------- text

// UTF-16 to UTF-8 and back; a lone surrogate or a bad UTF-8 sequence becomes
// U+FFFD.
std::string msgcat_utf8(std::u16string_view s);
std::u16string msgcat_utf16(std::string_view s);
