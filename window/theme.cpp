// The dark green-on-black theme: the palette, the ttk styles and their state maps.

#include <string>

#include "skimrook_app.h"

namespace skimrook {
namespace {

// Each row is a key and its colour, and the key becomes an element name in the Tcl array that
// kThemeScript reads as $C(key). The compiler does not check this link: renaming or dropping a key
// the script uses makes the script fail at run time with a TclError. One colour can serve several
// widgets; "select", for instance, is both the background of a notebook tab under the pointer and
// that of a selected Treeview row. A few darker state colours, such as #120000 and #1a0000, are
// written directly in the script, so edits here do not reach them.
const char* const kPalette[][2] = {
    {"bg", "#050608"},        {"panel_alt", "#0b141c"}, {"entry_bg", "#020405"}, {"green", "#00ff88"},
    {"green_dim", "#00aa66"}, {"blue", "#00b7ff"},      {"red", "#ff2a2a"},      {"text", "#c9ffd9"},
    {"select", "#102820"},    {"border", "#14342c"},
};

// Runs with the palette in the Tcl array ::skimrook::colors (aliased as C). Within one option of a
// state map the first matching state wins.
constexpr const char* kThemeScript = R"tcl(
namespace eval ::skimrook {
  upvar 0 ::skimrook::colors C
  . configure -background $C(bg)

  # A toolkit without "clam" keeps its current theme; the styles below still apply to it.
  catch {ttk::style theme use clam}

  set font {Consolas 10}
  set bold {Consolas 10 bold}

  ttk::style configure . -background $C(bg) -foreground $C(text) -fieldbackground $C(entry_bg) \
      -bordercolor $C(border) -lightcolor $C(border) -darkcolor $C(border) -troughcolor $C(entry_bg) \
      -font $font
  ttk::style configure TFrame -background $C(bg) -borderwidth 0
  ttk::style configure TLabel -background $C(bg) -foreground $C(green)
  ttk::style configure TLabelframe -background $C(bg) -foreground $C(green) -bordercolor $C(border) \
      -relief solid
  ttk::style configure TLabelframe.Label -background $C(bg) -foreground $C(blue) -font $bold
  ttk::style configure TNotebook -background $C(bg) -borderwidth 0 -tabmargins {2 4 2 0}
  ttk::style configure TNotebook.Tab -background $C(panel_alt) -foreground $C(blue) \
      -bordercolor $C(border) -padding {12 6} -font $bold
  ttk::style configure TEntry -fieldbackground $C(entry_bg) -foreground $C(green) \
      -insertcolor $C(green) -bordercolor $C(border) -lightcolor $C(border) -darkcolor $C(border) \
      -padding 4
  ttk::style configure TButton -background $C(panel_alt) -foreground $C(green) \
      -bordercolor $C(green_dim) -lightcolor $C(green_dim) -darkcolor $C(green_dim) \
      -focusthickness 1 -focuscolor $C(blue) -padding {8 5} -font $bold
  # clam draws the check box from -indicatorbackground, not -indicatorcolor: it gets the same
  # colours, so the box is dark rather than white and the tick stays readable.
  ttk::style configure TCheckbutton -background $C(bg) -foreground $C(blue) \
      -indicatorcolor $C(entry_bg) -bordercolor $C(border) -font $font \
      -indicatorbackground $C(entry_bg) -indicatorforeground $C(bg)
  ttk::style configure Treeview -background $C(entry_bg) -foreground $C(text) \
      -fieldbackground $C(entry_bg) -bordercolor $C(border) -rowheight 24 -font {Consolas 9}
  ttk::style configure Treeview.Heading -background $C(panel_alt) -foreground $C(blue) \
      -bordercolor $C(border) -font $bold
  # Both scrollbars look alike. clam fills the thumb with -background and draws its inner edge in
  # -lightcolor/-darkcolor; panel_alt on the entry_bg trough is too close to see, so only clam's grip
  # (a small square in the middle) showed. A green_dim edge and no grip show the thumb's real extent.
  foreach orient {Vertical Horizontal} {
    ttk::style configure $orient.TScrollbar -background $C(panel_alt) -troughcolor $C(entry_bg) \
        -bordercolor $C(border) -arrowcolor $C(green) -lightcolor $C(green_dim) -darkcolor $C(green_dim) \
        -gripcount 0
  }
  ttk::style configure Horizontal.TProgressbar -troughcolor $C(entry_bg) -background $C(green) \
      -bordercolor $C(border) -lightcolor $C(green) -darkcolor $C(green_dim)

  ttk::style map TNotebook.Tab \
      -background [list selected $C(entry_bg) active $C(select)] \
      -foreground [list selected $C(green) active $C(red)]
  ttk::style map TEntry \
      -fieldbackground [list focus #000000] \
      -foreground [list focus $C(text)] \
      -bordercolor [list focus $C(blue)]
  ttk::style map TButton \
      -background [list pressed #1a0000 active #120000] \
      -foreground [list pressed $C(red) active $C(red)] \
      -bordercolor [list pressed $C(red) active $C(red)]
  ttk::style map TCheckbutton \
      -background [list active $C(bg)] \
      -foreground [list selected $C(green) active $C(red)] \
      -indicatorcolor [list selected $C(green) active $C(red)] \
      -indicatorbackground [list selected $C(green) active $C(red)]
  ttk::style map Treeview \
      -background [list selected $C(select)] \
      -foreground [list selected $C(green)]
  ttk::style map Treeview.Heading \
      -background [list active #120000] \
      -foreground [list active $C(red)]
  foreach orient {Vertical Horizontal} {
    ttk::style map $orient.TScrollbar \
        -background [list active #120000] \
        -arrowcolor [list active $C(red)]
  }
  unset font bold orient
}
)tcl";

}  // namespace

// Needs an interpreter with Tk loaded, because the script configures the main window "." and calls
// ttk::style. The ::skimrook namespace must also exist beforehand: Tcl does not create a missing
// namespace when a variable is written, and the script's own `namespace eval` runs only after the
// palette has been stored. A failure in either step leaves this method as a TclError.
void SkimrookApp::_apply_cyber_theme() {
  for (const auto& [name, colour] : kPalette) {
    // Tcl parses the parentheses as an array element, so the first row sets element "bg" of
    // ::skimrook::colors to #050608. The array stays in the interpreter afterwards, where other
    // scripts can read the same colours.
    interp_->set_var(std::string("::skimrook::colors(") + name + ")", colour);
  }
  // Must follow the loop, since $C(...) is substituted while the script runs and the styles keep
  // the resulting colour strings; changing the array later does not recolour them until the script
  // runs again. Evaluation stops at the first failing command outside the `catch`, and styles set
  // before that point remain in place. When editing the state maps, keep the narrower state first:
  // a button held down under the pointer is both pressed and active, and gets #1a0000 only because
  // `pressed` is listed before `active`.
  interp_->eval(kThemeScript);
}

}  // namespace skimrook
