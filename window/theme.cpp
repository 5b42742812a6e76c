// The dark green-on-black theme: the palette, the ttk styles and their state maps.

#include "skimrook_app.h"

#include <string>

namespace skimrook {
namespace {

const char* const kPalette[][2] = {
    {"bg", "#050608"},       {"panel_alt", "#0b141c"}, {"entry_bg", "#020405"}, {"green", "#00ff88"},
    {"green_dim", "#00aa66"}, {"blue", "#00b7ff"},      {"red", "#ff2a2a"},      {"text", "#c9ffd9"},
    {"select", "#102820"},   {"border", "#14342c"},
};

}  // namespace

void SkimrookApp::_apply_cyber_theme() {
  for (const auto& [name, colour] : kPalette) colors[name] = colour;
  auto c = [this](const char* name) { return colors.at(name); };

  interp_->eval(". configure -background " + c("bg"));

  // A toolkit without "clam" keeps its current theme; the styles below still apply to it.
  interp_->eval("catch {ttk::style theme use clam}");

  const std::string font = "{Consolas 10}";
  const std::string font_bold = "{Consolas 10 bold}";
  const std::string font_small = "{Consolas 9}";
  const std::string script =
      "ttk::style configure . -background " + c("bg") + " -foreground " + c("text") + " -fieldbackground " +
      c("entry_bg") + " -bordercolor " + c("border") + " -lightcolor " + c("border") + " -darkcolor " +
      c("border") + " -troughcolor " + c("entry_bg") + " -font " + font +
      "\n"
      "ttk::style configure TFrame -background " + c("bg") + " -borderwidth 0\n"
      "ttk::style configure TLabel -background " + c("bg") + " -foreground " + c("green") + "\n"
      "ttk::style configure TLabelframe -background " + c("bg") + " -foreground " + c("green") +
      " -bordercolor " + c("border") + " -relief solid\n"
      "ttk::style configure TLabelframe.Label -background " + c("bg") + " -foreground " + c("blue") +
      " -font " + font_bold + "\n"
      "ttk::style configure TNotebook -background " + c("bg") + " -borderwidth 0 -tabmargins {2 4 2 0}\n"
      "ttk::style configure TNotebook.Tab -background " + c("panel_alt") + " -foreground " + c("blue") +
      " -bordercolor " + c("border") + " -padding {12 6} -font " + font_bold + "\n"
      "ttk::style configure TEntry -fieldbackground " + c("entry_bg") + " -foreground " + c("green") +
      " -insertcolor " + c("green") + " -bordercolor " + c("border") + " -lightcolor " + c("border") +
      " -darkcolor " + c("border") + " -padding 4\n"
      "ttk::style configure TButton -background " + c("panel_alt") + " -foreground " + c("green") +
      " -bordercolor " + c("green_dim") + " -lightcolor " + c("green_dim") + " -darkcolor " + c("green_dim") +
      " -focusthickness 1 -focuscolor " + c("blue") + " -padding {8 5} -font " + font_bold + "\n"
      "ttk::style configure TCheckbutton -background " + c("bg") + " -foreground " + c("blue") +
      " -indicatorcolor " + c("entry_bg") + " -bordercolor " + c("border") + " -font " + font +
      // clam draws the box from -indicatorbackground, not -indicatorcolor: give it the same
      // colours so the box is dark rather than white and the tick stays readable.
      " -indicatorbackground " + c("entry_bg") + " -indicatorforeground " + c("bg") + "\n"
      "ttk::style configure Treeview -background " + c("entry_bg") + " -foreground " + c("text") +
      " -fieldbackground " + c("entry_bg") + " -bordercolor " + c("border") + " -rowheight 24 -font " +
      font_small + "\n"
      "ttk::style configure Treeview.Heading -background " + c("panel_alt") + " -foreground " + c("blue") +
      " -bordercolor " + c("border") + " -font " + font_bold + "\n"
      "ttk::style configure Vertical.TScrollbar -background " + c("panel_alt") + " -troughcolor " +
      c("entry_bg") + " -bordercolor " + c("border") + " -arrowcolor " + c("green") + "\n"
      "ttk::style configure Horizontal.TProgressbar -troughcolor " + c("entry_bg") + " -background " +
      c("green") + " -bordercolor " + c("border") + " -lightcolor " + c("green") + " -darkcolor " +
      c("green_dim") +
      "\n"
      // State maps: within one option the first matching state wins.
      "ttk::style map TNotebook.Tab -background [list selected " + c("entry_bg") + " active " + c("select") +
      "] -foreground [list selected " + c("green") + " active " + c("red") +
      "]\n"
      "ttk::style map TEntry -fieldbackground [list focus #000000] -foreground [list focus " + c("text") +
      "] -bordercolor [list focus " + c("blue") +
      "]\n"
      "ttk::style map TButton -background [list pressed #1a0000 active #120000] -foreground [list pressed " +
      c("red") + " active " + c("red") + "] -bordercolor [list pressed " + c("red") + " active " + c("red") +
      "]\n"
      "ttk::style map TCheckbutton -background [list active " + c("bg") + "] -foreground [list selected " +
      c("green") + " active " + c("red") + "] -indicatorcolor [list selected " + c("green") + " active " +
      c("red") + "] -indicatorbackground [list selected " + c("green") + " active " + c("red") +
      "]\n"
      "ttk::style map Treeview -background [list selected " + c("select") + "] -foreground [list selected " +
      c("green") +
      "]\n"
      "ttk::style map Treeview.Heading -background [list active #120000] -foreground [list active " + c("red") +
      "]\n"
      "ttk::style map Vertical.TScrollbar -background [list active #120000] -arrowcolor [list active " +
      c("red") + "]\n";
  interp_->eval(script);
}

}  // namespace skimrook
