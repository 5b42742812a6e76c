#pragma once
// The fields a run takes its settings from, as the window shows them and the command line sets
// them: which configuration key fills each field and with what fallback, how its text is read and
// saved, and which RunRequest member or LiveSettings setter takes it. The window and the command
// line build a run's request from this one table. Pure functions; any thread.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "json_style.h"
#include "live_settings.h"
#include "run_request.h"
#include "setting.h"

namespace skimrook {

// How a field's text is read and saved: a text (saved trimmed), the Tor control password (saved as
// typed), a checkbutton, a whole number (read the way Tcl reads it).
enum class FieldKind { kText, kPassword, kBoolean, kWhole };

// Where a run's request takes a field's value, if it does.
using RequestMember =
    std::variant<std::monostate, std::string RunRequest::*, bool RunRequest::*, Setting<long long> RunRequest::*>;

// How the live settings take a field's value, if a run reads it again while it runs.
using LiveSetter = void (*)(LiveSettings&, const std::string&);

// One field: its name (the window's variable), its kind; when the configuration fills it, where
// from and the fallback for a missing key; where a run takes it.
struct RunField {
  const char* name;
  FieldKind kind;
  const char* section;  // nullptr: not filled from the configuration
  const char* key;
  // Text form. The value at creation, and the one a key missing from the configuration gives;
  // nullptr: the program's folder (only for a field the configuration does not fill).
  const char* fallback;
  RequestMember request;
  LiveSetter live;
};

// Every field, in the order Save Config copies them into the configuration (and the window fills
// them from it).
[[nodiscard]] std::span<const RunField> run_fields();

// The field of that name; nullptr when there is none.
[[nodiscard]] const RunField* find_run_field(std::string_view name);

// The field that `section`.`key` fills; nullptr when the configuration fills no field from it.
[[nodiscard]] const RunField* find_run_field(std::string_view section, std::string_view key);

// The sections the fields are filled from (tor, browser, crawl, downloads) must be objects.
// Throws std::runtime_error naming `where` (the file) otherwise:
// the configuration <where> has no "tor" section / the "tor" section of the configuration <where>
// is not an object; and "the configuration <where> is not a JSON object".
void check_field_sections(const Json& doc, const std::string& where);

// The text that `field` (one the configuration fills) takes from `doc`, which passed
// check_field_sections: the fallback when the key is missing; a text as it is, a number in its
// JSON form, a list or map as compact JSON; a checkbutton "1" or "0" from true/false, a whole
// number (0 is off) or a text Tcl reads as a boolean. Throws std::runtime_error
// "<section>.<key> in the configuration <where>: <Tcl's message>" for a checkbutton value that is
// none of these.
[[nodiscard]] std::string field_text_from_config(const RunField& field, const Json& doc, const std::string& where);

// The value Save Config writes for the field's text: a text trimmed, the password as typed, a
// checkbutton as true/false, a whole number read the way Tcl reads it. Throws std::runtime_error
// with Tcl's message for a whole number that cannot be read.
[[nodiscard]] Json field_config_value(const RunField& field, const std::string& text);

// Puts the field's text into the request member that takes it, read as the run reads it (a
// checkbutton by read_check_box, a whole number kept by read_whole_field); nothing for a field
// the request does not take.
void set_request_field(const RunField& field, const std::string& text, RunRequest& request);

// Hands the field's text to the live settings' setter that takes it; nothing for a field the run
// does not read again while it runs.
void set_live_field(const RunField& field, const std::string& text, LiveSettings& live);

}  // namespace skimrook
