#pragma once
// The Captured Pages table: a ttk::treeview that holds only the rows it shows.
//
// A treeview walks all of its rows each time it is drawn (it counts them for its scroll bar, and
// goes down from its first row to the ones in view), so that each poll of a long run would cost
// more the longer the table grew. Here the rows live in a list of our own, and the treeview holds
// only the rows in view and the one below them (a treeview never draws that one, but a click in
// the strip below its last whole row finds it, as it finds it in a treeview that holds every row).
// The widget's command is renamed, and its path answers in its place as a treeview holding every
// row would answer: yview, see, children, item, set, exists, index, parent, next, prev, focus,
// selection, insert, delete and bbox are answered from the list (and passed on for the rows in
// view); the rest goes to the widget itself. So the class bindings of ttk::treeview (keys, mouse
// wheel, clicks), the scroll bar's commands and the window's own actions and tests drive it as
// before. Adding a row, and a poll that shows it, cost the same at any length.
//
// The height of the widget's heading and borders is measured once, when it is first laid out (the
// theme and its fonts never change afterwards); the rows in view follow the widget's height.
//
// Window thread only, like the interpreter.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tcl_interp.h"

namespace skimrook {

class PagesTable {
 public:
  // Takes over the treeview `path` (made already, without rows): its command becomes `hidden`
  // and `path` answers for it from now on. Its -yscrollcommand is kept, and fed from the list.
  PagesTable(tcl::Interp& interp, std::string path, std::string hidden);
  PagesTable(const PagesTable&) = delete;
  PagesTable& operator=(const PagesTable&) = delete;

  // Appends a row; `values` is the Tcl list of its cells, in the order of the columns.
  void append(std::string values);
  // Removes every row.
  void clear();

 private:
  struct Row {
    std::string id;
    std::string values;                                      // the Tcl list of its cells
    std::vector<std::pair<std::string, std::string>> extra;  // other item options given, in order
  };

  // The command that answers in the widget's place.
  std::string command(const std::vector<std::string>& args);
  std::string forward(const std::vector<std::string>& args);
  std::string item_command(const std::vector<std::string>& args);
  std::string set_command(const std::vector<std::string>& args);
  std::string selection_command(const std::vector<std::string>& args);
  std::string focus_command(const std::vector<std::string>& args);
  std::string insert_command(const std::vector<std::string>& args);
  std::string delete_command(const std::vector<std::string>& args);
  std::string yview_command(const std::vector<std::string>& args);
  std::string configure_command(const std::vector<std::string>& args);

  // The row of `id`; throws "Item <id> not found" as the treeview does.
  [[nodiscard]] std::size_t index_of(const std::string& id) const;
  [[nodiscard]] bool shown(std::size_t index) const { return index >= first_ && index < first_ + held_; }
  [[nodiscard]] std::string new_id();
  // Appends `row` to the list, and to the widget when the view reaches the end and has room.
  void push_row(Row row);
  // The view as the scroll bar shows it: "first last", each a share of all the rows.
  [[nodiscard]] std::string fractions() const;
  // The script that puts row `index` into the treeview at `position` ("end" or a number).
  [[nodiscard]] std::string insert_script(std::size_t index, const std::string& position) const;
  [[nodiscard]] std::size_t last_first() const;
  // Shows the rows from `first` on (clamped as the treeview clamps it): the treeview is given the
  // rows that come into view and loses those that leave it.
  void show_from(std::size_t first);
  // Puts the whole view again (after rows were inserted or removed before its end).
  void show_again();
  void update_scroll_bar();
  void index_rows(std::size_t from);
  // The rows a view holds, from the widget's height; before the widget is first laid out, its
  // -height.
  void measure();
  void resized();

  tcl::Interp& interp_;
  std::string path_;
  std::string hidden_;
  std::vector<std::string> columns_;
  std::string yscroll_command_;
  std::string last_fractions_;

  std::vector<Row> rows_;
  std::unordered_map<std::string, std::size_t> index_;
  unsigned long serial_ = 0;

  std::size_t first_ = 0;  // the first row in view
  std::size_t held_ = 0;   // rows first_ .. first_ + held_ are in the treeview
  std::size_t visible_ = 0;
  bool measured_ = false;
  bool measure_pending_ = false;
  std::string measure_script_;
  int chrome_ = 0;  // the widget's pixels that are not rows: its borders and its heading
  int row_height_ = 20;

  std::unordered_set<std::string> selected_;
  std::string focus_;
};

}  // namespace skimrook
