// errrec: what an event leaves behind for the session. ⎕EN, ⎕DM and ⎕DMX,
// the lines of the error display, and ⎕EM.
//
// The executor catches what raise_error threw and, where it builds the
// display, calls errrec_record with the statement line and the caret column.
// That replaces the event record (root slot RS_EVENT: ⎕EN and ⎕DM) and ⎕DMX
// (the workspace block's ⎕DMX slot), and gives back the lines the session
// shows.
//
// ⎕DMX is one object with ten properties, read by name (⎕DMX.EN). An error
// records them as a 10×2 nested matrix: each row a property name (a
// character vector) and its value, in the order Message EN ENX
// InternalLocation HelpURL OSError DM Category Vendor EM. The first reference
// to ⎕DMX turns the matrix into the object, a namespace whose variables are
// the properties (read-only, shown as that table), and keeps the object in
// its place. Localising ⎕DMX saves and restores either by reference.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "pocket.h"

// The properties of ⎕DMX: the row of each in the matrix.
enum DmxProperty : uint32_t {
  DMX_MESSAGE, DMX_EN, DMX_ENX, DMX_INTERNAL_LOCATION, DMX_HELP_URL, DMX_OS_ERROR, DMX_DM,
  DMX_CATEGORY, DMX_VENDOR, DMX_EM, DMX_PROPERTIES,
};
extern const char16_t* const dmx_property_names[DMX_PROPERTIES];

// Fills the system-function slots of ⎕EN, ⎕DM, ⎕EM and the reference of ⎕DMX.
void errrec_register();

// ---------------------------------------------------------------- recording

// Records the event e. statement is the display's second line as the executor
// shows it (six blanks and the line, or the function's name, [n] and the
// statement; UTF-8), null when no statement was being executed; caret_column
// is the column, in characters, of the token at which the error was raised
// within that line.
//
// ⎕EN becomes the reported number (25 shows as 24, 35 as 19); ⎕DM the three
// lines (EM, statement, caret: a line not written is empty); ⎕DMX a new
// matrix. The result is the lines to write on the session: EM; when
// DMXOUTPUTONERROR has bit 0 set, a non-empty Message (with " ("os text")"
// when there is an operating-system text); then the statement and caret
// lines as far as they are written (no statement for events 1004 and 1005
// or without a statement; no caret for 1001, 1002 and 32772).
//
// Never raises: when the workspace can't hold the new record, ⎕DMX is left
// empty (it is made again when referenced) and ⎕DM empty; ⎕EN is kept.
std::vector<std::string> errrec_record(const AplError& e, const char* statement, uint32_t caret_column);
// The caret column of a statement shown without its text (a function locked
// against display shows only its name and line number): no caret line.
constexpr uint32_t ERRREC_NO_CARET = UINT32_MAX;

// The parts of a record, for those who need one without recording it.
// The event message: the text given to ⎕SIGNAL, else the standard message.
std::u16string errrec_event_message(const AplError& e);
// The message id that a raise stands for: an EXCEPTION (90) raised with id 0
// takes id 97.
int errrec_message_id(const AplError& e);
// The Message property: the text given to ⎕SIGNAL, else the catalogue's
// message with its arguments filled in ("" for id 0).
std::u16string errrec_message(const AplError& e);
// The OSError text: the one raised with, else for OS_ERRNO the system's text.
std::u16string errrec_os_text(const AplError& e);

// The setting of DMXOUTPUTONERROR (default 2). Bit 0: the Message line on
// the session. Bit 1 selects a second output channel that this system does
// not have: nothing is written for it.
int errrec_output_setting();

// ---------------------------------------------------------------- reading

// ⎕EN (0 before any event) and ⎕DM (a new reference; the empty character
// vector before any event).
int errrec_en();
Pocket* errrec_dm();
// ⎕DMX, a new reference: the object of the last event, or one with empty
// properties (EN 0) made and kept when there is none.
Pocket* errrec_dmx();
// One property's value in a ⎕DMX record, matrix or object (borrowed).
Pocket* errrec_dmx_property(Pocket* dmx, DmxProperty k);
