#include "pages_table.h"

#include <tcl.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace skimrook {
namespace {

// A number as Tcl prints a double: the text a treeview hands its scroll bar.
std::string tcl_double(double value) {
  char text[TCL_DOUBLE_SPACE];
  Tcl_PrintDouble(nullptr, value, text);
  return text;
}

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += tcl::quote(item);
  }
  return out;
}

// The options of a treeview item, and what an item that was given none of them holds.
bool is_item_option(const std::string& name) {
  return name == "-text" || name == "-image" || name == "-values" || name == "-open" || name == "-tags";
}
std::string default_of(const std::string& option) { return option == "-open" ? "0" : ""; }

// `text` is a prefix of `word` of at least `shortest` characters, as Tk takes an option or a keyword.
bool abbreviates(const std::string& text, std::string_view word, std::size_t shortest = 1) {
  return text.size() >= shortest && text.size() <= word.size() && word.substr(0, text.size()) == text;
}

[[noreturn]] void wrong_args(const std::string& path, const std::string& usage) {
  throw std::runtime_error("wrong # args: should be \"" + path + " " + usage + "\"");
}

double read_double(const std::string& text) {
  double value = 0;
  if (Tcl_GetDouble(nullptr, text.c_str(), &value) != TCL_OK) {
    throw std::runtime_error("expected floating-point number but got \"" + text + "\"");
  }
  return value;
}

long read_int(const std::string& text) {
  int value = 0;
  if (Tcl_GetInt(nullptr, text.c_str(), &value) != TCL_OK) {
    throw std::runtime_error("expected integer but got \"" + text + "\"");
  }
  return value;
}

}  // namespace

PagesTable::PagesTable(tcl::Interp& interp, std::string path, std::string hidden)
    : interp_(interp), path_(std::move(path)), hidden_(std::move(hidden)) {
  columns_ = tcl::split_list(interp_.raw(), interp_.eval(path_ + " cget -columns"));
  yscroll_command_ = interp_.eval(path_ + " cget -yscrollcommand");
  visible_ = static_cast<std::size_t>(std::max(0L, read_int(interp_.eval(path_ + " cget -height"))));
  interp_.eval("rename " + tcl::quote(path_) + " " + tcl::quote(hidden_));
  // The scroll bar follows the list of rows, not the few rows the widget holds.
  interp_.eval(hidden_ + " configure -yscrollcommand {}");
  interp_.create_command(path_, [this](const std::vector<std::string>& args) { return command(args); });
  const std::string resized_command = hidden_ + "_resized";
  const std::string measure_command = hidden_ + "_measure";
  interp_.create_command(resized_command, [this](const std::vector<std::string>&) {
    resized();
    return std::string();
  });
  interp_.create_command(measure_command, [this](const std::vector<std::string>&) {
    measure_pending_ = false;
    measure();
    return std::string();
  });
  interp_.eval("bind " + tcl::quote(path_) + " <Configure> +" + tcl::quote(resized_command));
  measure_script_ = "after idle " + tcl::quote(measure_command);
  update_scroll_bar();
}

// ---- the list ----

std::size_t PagesTable::index_of(const std::string& id) const {
  const auto it = index_.find(id);
  if (it == index_.end()) throw std::runtime_error("Item " + id + " not found");
  return it->second;
}

std::string PagesTable::new_id() {
  // The names a treeview gives its items itself.
  for (;;) {
    char id[32];
    std::snprintf(id, sizeof id, "I%03lX", ++serial_);
    if (!index_.contains(id)) return id;
  }
}

void PagesTable::index_rows(std::size_t from) {
  for (std::size_t i = from; i < rows_.size(); ++i) index_[rows_[i].id] = i;
}

std::string PagesTable::insert_script(std::size_t index, const std::string& position) const {
  const Row& row = rows_[index];
  std::string script =
      hidden_ + " insert {} " + position + " -id " + tcl::quote(row.id) + " -values " + tcl::quote(row.values);
  for (const auto& [option, value] : row.extra) script += " " + option + " " + tcl::quote(value);
  return script + "\n";
}

void PagesTable::append(std::string values) { push_row(Row{new_id(), std::move(values), {}}); }

void PagesTable::push_row(Row row) {
  rows_.push_back(std::move(row));
  const std::size_t index = rows_.size() - 1;
  index_[rows_[index].id] = index;
  // Into the widget only when the view reaches the end and has room: a treeview that holds every
  // row keeps its view where it is as rows come below it.
  if (first_ + held_ == index && held_ < visible_ + 1) {
    interp_.eval(insert_script(index, "end"));
    ++held_;
  }
  update_scroll_bar();
}

void PagesTable::clear() {
  if (held_ > 0) interp_.eval(hidden_ + " delete [" + hidden_ + " children {}]");
  rows_.clear();
  index_.clear();
  selected_.clear();
  focus_.clear();
  first_ = 0;
  held_ = 0;
  update_scroll_bar();
}

// ---- the view ----

std::size_t PagesTable::last_first() const {
  // A view of no rows (a widget too short for one) still starts at a row, as a treeview's does.
  const std::size_t span = std::max<std::size_t>(visible_, 1);
  return rows_.size() > span ? rows_.size() - span : 0;
}

void PagesTable::show_from(std::size_t first) {
  first = std::min(first, last_first());
  const std::size_t count = std::min(rows_.size() - first, visible_ + 1);
  const std::size_t old_end = first_ + held_;
  const std::size_t new_end = first + count;
  std::vector<std::string> gone;
  std::string script;
  std::vector<std::size_t> added;
  if (held_ == 0 || first >= old_end || new_end <= first_) {
    for (std::size_t i = first_; i < old_end; ++i) gone.push_back(rows_[i].id);
    for (std::size_t i = first; i < new_end; ++i) added.push_back(i);
    if (!gone.empty()) script += hidden_ + " delete " + tcl::quote(join_list(gone)) + "\n";
    for (std::size_t i = first; i < new_end; ++i) script += insert_script(i, "end");
  } else {
    for (std::size_t i = first_; i < first; ++i) gone.push_back(rows_[i].id);
    for (std::size_t i = new_end; i < old_end; ++i) gone.push_back(rows_[i].id);
    if (!gone.empty()) script += hidden_ + " delete " + tcl::quote(join_list(gone)) + "\n";
    for (std::size_t i = first; i < first_; ++i) {
      script += insert_script(i, std::to_string(i - first));
      added.push_back(i);
    }
    for (std::size_t i = old_end; i < new_end; ++i) {
      script += insert_script(i, "end");
      added.push_back(i);
    }
  }
  // Rows that come back into view keep their selection and the focus.
  std::vector<std::string> selected;
  for (const std::size_t i : added) {
    if (selected_.contains(rows_[i].id)) selected.push_back(rows_[i].id);
    if (rows_[i].id == focus_) script += hidden_ + " focus " + tcl::quote(focus_) + "\n";
  }
  if (!selected.empty()) script += hidden_ + " selection add " + tcl::quote(join_list(selected)) + "\n";
  first_ = first;
  held_ = count;
  if (!script.empty()) interp_.eval(script);
  update_scroll_bar();
}

void PagesTable::show_again() {
  if (held_ > 0) interp_.eval(hidden_ + " delete [" + hidden_ + " children {}]");
  held_ = 0;
  show_from(first_);
}

std::string PagesTable::fractions() const {
  if (rows_.empty()) return "0.0 1.0";
  const auto total = static_cast<double>(rows_.size());
  const std::size_t last = std::min(first_ + visible_, rows_.size());
  return tcl_double(static_cast<double>(first_) / total) + " " + tcl_double(static_cast<double>(last) / total);
}

void PagesTable::update_scroll_bar() {
  if (yscroll_command_.empty()) return;
  std::string text = fractions();
  if (text == last_fractions_) return;
  last_fractions_ = std::move(text);
  try {
    interp_.eval(yscroll_command_ + " " + last_fractions_);
  } catch (const tcl::TclError& e) {
    // As a treeview reports a failing -yscrollcommand: in the background, and it goes on.
    std::cerr << "Error in the Captured Pages table's scroll command: " << e.what() << std::endl;
  }
}

void PagesTable::measure() {
  if (measured_) return;
  // The heading's top and bottom, found as the widget itself finds what lies at a point: the
  // pixels above the rows are the heading and the border above it, and the border below them is
  // as wide as the one above.
  int top = -1;
  int rows_top = -1;
  for (int y = 0; y < 200; ++y) {
    const std::string region = interp_.eval(hidden_ + " identify region 20 " + std::to_string(y));
    const bool heading = region == "heading" || region == "separator";
    if (heading && top < 0) top = y;
    if (!heading && top >= 0) {
      rows_top = y;
      break;
    }
  }
  if (top < 0 || rows_top < 0) return;  // not laid out yet: the next resize tries again
  std::string style = interp_.eval(hidden_ + " cget -style");
  if (style.empty()) style = "Treeview";
  const std::string height = interp_.eval("ttk::style lookup " + tcl::quote(style) + " -rowheight");
  if (!height.empty()) row_height_ = std::max(1, static_cast<int>(read_int(height)));
  chrome_ = top + rows_top;
  measured_ = true;
  resized();
}

void PagesTable::resized() {
  if (!measured_) {
    if (!measure_pending_) {
      // After the widget has laid itself out at its new size (its own redisplay runs first).
      measure_pending_ = true;
      interp_.eval(measure_script_);
    }
    return;
  }
  const long height = read_int(interp_.eval("winfo height " + tcl::quote(path_)));
  const std::size_t visible = height > chrome_ ? static_cast<std::size_t>((height - chrome_) / row_height_) : 0;
  if (visible == visible_) return;
  visible_ = visible;
  show_from(first_);
}

// ---- the widget's command ----

std::string PagesTable::forward(const std::vector<std::string>& args) {
  return interp_.eval(hidden_ + " " + join_list(args));
}

std::string PagesTable::command(const std::vector<std::string>& args) {
  if (args.empty()) wrong_args(path_, "command ?arg arg ...?");
  const std::string& sub = args[0];
  if (sub == "children") {
    if (args.size() == 3) throw std::runtime_error("the rows of the Captured Pages table cannot be set at once");
    if (args.size() != 2) wrong_args(path_, "children item ?newchildren?");
    if (!args[1].empty()) {
      (void)index_of(args[1]);
      return "";
    }
    std::string out;
    for (const Row& row : rows_) {
      if (!out.empty()) out += ' ';
      out += tcl::quote(row.id);
    }
    return out;
  }
  if (sub == "item") return item_command(args);
  if (sub == "set") return set_command(args);
  if (sub == "selection") return selection_command(args);
  if (sub == "focus") return focus_command(args);
  if (sub == "insert") return insert_command(args);
  if (sub == "delete") return delete_command(args);
  if (sub == "yview") return yview_command(args);
  if (sub == "configure" || sub == "cget") return configure_command(args);
  if (sub == "detach" || sub == "move") {
    throw std::runtime_error("the rows of the Captured Pages table cannot be detached or moved");
  }
  if (sub == "exists") {
    if (args.size() != 2) wrong_args(path_, "exists item");
    return args[1].empty() || index_.contains(args[1]) ? "1" : "0";
  }
  if (sub == "index" || sub == "parent" || sub == "next" || sub == "prev" || sub == "see") {
    if (args.size() != 2) wrong_args(path_, sub + " item");
    if (args[1].empty()) return sub == "index" ? "0" : "";
    const std::size_t i = index_of(args[1]);
    if (sub == "index") return std::to_string(i);
    if (sub == "next") return i + 1 < rows_.size() ? rows_[i + 1].id : "";
    if (sub == "prev") return i > 0 ? rows_[i - 1].id : "";
    if (sub == "see") {
      // As the treeview scrolls: just far enough that the row is in view.
      const std::size_t last = std::min(first_ + visible_, rows_.size());
      if (i < first_) {
        show_from(i);
      } else if (i >= last) {
        show_from(first_ + (1 + i - last));
      }
    }
    return "";
  }
  if (sub == "bbox") {
    if (args.size() < 2 || args.size() > 3) wrong_args(path_, "bbox item ?column?");
    if (!args[1].empty() && !shown(index_of(args[1]))) return "";
    return forward(args);
  }
  return forward(args);
}

std::string PagesTable::item_command(const std::vector<std::string>& args) {
  if (args.size() < 2) wrong_args(path_, "item item ?option ?value??...");
  if (args[1].empty()) return forward(args);
  Row& row = rows_[index_of(args[1])];
  const bool in_view = shown(index_.at(args[1]));
  if (args.size() == 2 && !in_view) {
    std::string out;
    for (const char* option : {"-text", "-image", "-values", "-open", "-tags"}) {
      std::string value = default_of(option);
      if (std::string_view(option) == "-values") value = row.values;
      for (const auto& [name, given] : row.extra) {
        if (name == option) value = given;
      }
      out += (out.empty() ? "" : " ") + std::string(option) + " " + tcl::quote(value);
    }
    return out;
  }
  if (args.size() == 3 && !in_view) {
    const std::string& option = args[2];
    if (!is_item_option(option)) throw std::runtime_error("unknown option \"" + option + "\"");
    if (option == "-values") return row.values;
    for (const auto& [name, given] : row.extra) {
      if (name == option) return given;
    }
    return default_of(option);
  }
  if (args.size() <= 3) return forward(args);
  // Options set: the widget checks them when it holds the row; the list keeps them either way.
  if ((args.size() - 2) % 2 != 0) throw std::runtime_error("value for \"" + args.back() + "\" missing");
  for (std::size_t k = 2; k < args.size(); k += 2) {
    if (!is_item_option(args[k])) throw std::runtime_error("unknown option \"" + args[k] + "\"");
    if (args[k] == "-values") (void)tcl::split_list(interp_.raw(), args[k + 1]);
  }
  const std::string result = in_view ? forward(args) : std::string();
  for (std::size_t k = 2; k < args.size(); k += 2) {
    if (args[k] == "-values") {
      row.values = args[k + 1];
      continue;
    }
    auto it = std::find_if(row.extra.begin(), row.extra.end(), [&](const auto& e) { return e.first == args[k]; });
    if (it == row.extra.end()) {
      row.extra.emplace_back(args[k], args[k + 1]);
    } else {
      it->second = args[k + 1];
    }
  }
  return result;
}

std::string PagesTable::set_command(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 4) wrong_args(path_, "set item ?column ?value??");
  if (args[1].empty()) return forward(args);
  const std::size_t index = index_of(args[1]);
  Row& row = rows_[index];
  std::vector<std::string> cells = tcl::split_list(interp_.raw(), row.values);
  if (args.size() == 2) {
    std::string out;
    for (std::size_t c = 0; c < columns_.size() && c < cells.size(); ++c) {
      out += (out.empty() ? "" : " ") + tcl::quote(columns_[c]) + " " + tcl::quote(cells[c]);
    }
    return out;
  }
  const std::string& name = args[2];
  std::size_t column = std::find(columns_.begin(), columns_.end(), name) - columns_.begin();
  if (column == columns_.size() && name.size() > 1 && name[0] == '#') {
    const long display = read_int(name.substr(1));
    if (display == 0) throw std::runtime_error("Display column #0 cannot be set");
    if (display > 0 && static_cast<std::size_t>(display) <= columns_.size()) {
      column = static_cast<std::size_t>(display - 1);
    }
  }
  if (column == columns_.size()) throw std::runtime_error("Invalid column index " + name);
  if (args.size() == 3) return column < cells.size() ? cells[column] : "";
  if (cells.size() < columns_.size()) cells.resize(columns_.size());
  cells[column] = args[3];
  row.values = join_list(cells);
  if (shown(index)) (void)forward(args);
  return "";
}

std::string PagesTable::selection_command(const std::vector<std::string>& args) {
  if (args.size() == 1) {
    std::vector<std::size_t> picked;
    for (const std::string& id : selected_) picked.push_back(index_.at(id));
    std::sort(picked.begin(), picked.end());
    std::vector<std::string> ids;
    for (const std::size_t i : picked) ids.push_back(rows_[i].id);
    return join_list(ids);
  }
  if (args.size() != 3) wrong_args(path_, "selection ?add|remove|set|toggle items?");
  const std::string& op = args[1];
  if (op != "set" && op != "add" && op != "remove" && op != "toggle") {
    throw std::runtime_error("bad selection operation \"" + op + "\": must be add, remove, set, or toggle");
  }
  std::vector<std::string> items;
  for (std::string& id : tcl::split_list(interp_.raw(), args[2])) {
    if (id.empty()) continue;  // the root, which is never shown
    (void)index_of(id);
    items.push_back(std::move(id));
  }
  if (op == "set") selected_.clear();
  for (const std::string& id : items) {
    if (op == "remove" || (op == "toggle" && selected_.contains(id))) {
      selected_.erase(id);
    } else {
      selected_.insert(id);
    }
  }
  // The widget's own selection is the part in view; it tells of the change (<<TreeviewSelect>>).
  std::vector<std::string> in_view;
  for (std::size_t i = first_; i < first_ + held_; ++i) {
    if (selected_.contains(rows_[i].id)) in_view.push_back(rows_[i].id);
  }
  return forward({"selection", "set", join_list(in_view)});
}

std::string PagesTable::focus_command(const std::vector<std::string>& args) {
  if (args.size() == 1) return focus_;
  if (args.size() != 2) wrong_args(path_, "focus ?item?");
  if (args[1].empty()) {
    focus_.clear();
    return forward(args);
  }
  const std::size_t index = index_of(args[1]);
  focus_ = args[1];
  // A row out of view takes the focus from the row in view that had it.
  return forward({"focus", shown(index) ? focus_ : std::string()});
}

std::string PagesTable::insert_command(const std::vector<std::string>& args) {
  if (args.size() < 3) wrong_args(path_, "insert parent index ?-id id? -options...");
  if (!args[1].empty()) {
    (void)index_of(args[1]);
    throw std::runtime_error("the rows of the Captured Pages table have no rows under them");
  }
  const std::size_t count = rows_.size();
  std::size_t at = count;
  if (args[2] != "end") at = static_cast<std::size_t>(std::clamp<long>(read_int(args[2]), 0, static_cast<long>(count)));
  std::size_t k = 3;
  std::string id;
  if (args.size() >= 5 && args[3] == "-id") {
    id = args[4];
    if (id.empty() || index_.contains(id)) throw std::runtime_error("Item " + id + " already exists");
    k = 5;
  }
  if ((args.size() - k) % 2 != 0) throw std::runtime_error("value for \"" + args.back() + "\" missing");
  Row row{id.empty() ? new_id() : id, "", {}};
  for (; k < args.size(); k += 2) {
    if (!is_item_option(args[k])) throw std::runtime_error("unknown option \"" + args[k] + "\"");
    if (args[k] == "-values") {
      (void)tcl::split_list(interp_.raw(), args[k + 1]);
      row.values = args[k + 1];
    } else {
      row.extra.emplace_back(args[k], args[k + 1]);
    }
  }
  std::string result = row.id;
  if (at == count) {
    push_row(std::move(row));
    return result;
  }
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::move(row));
  index_rows(at);
  show_again();
  return result;
}

std::string PagesTable::delete_command(const std::vector<std::string>& args) {
  if (args.size() != 2) wrong_args(path_, "delete items");
  std::vector<std::size_t> doomed;
  for (const std::string& id : tcl::split_list(interp_.raw(), args[1])) {
    if (id.empty()) throw std::runtime_error("Cannot delete root item");
    doomed.push_back(index_of(id));
  }
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());
  if (doomed.size() == rows_.size()) {
    clear();
    return "";
  }
  if (doomed.empty()) return "";
  if (held_ > 0) interp_.eval(hidden_ + " delete [" + hidden_ + " children {}]");
  held_ = 0;
  std::vector<Row> kept;
  kept.reserve(rows_.size() - doomed.size());
  std::size_t d = 0;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (d < doomed.size() && doomed[d] == i) {
      selected_.erase(rows_[i].id);
      if (focus_ == rows_[i].id) focus_.clear();
      index_.erase(rows_[i].id);
      ++d;
    } else {
      kept.push_back(std::move(rows_[i]));
    }
  }
  rows_ = std::move(kept);
  index_rows(0);
  show_from(first_);
  return "";
}

std::string PagesTable::yview_command(const std::vector<std::string>& args) {
  if (args.size() == 1) return fractions();
  if (args.size() == 2) {
    show_from(static_cast<std::size_t>(std::max(0L, read_int(args[1]))));
    return "";
  }
  const std::string& how = args[1];
  const auto total = static_cast<double>(rows_.size());
  long first = static_cast<long>(first_);
  if (abbreviates(how, "moveto") && args.size() == 3) {
    first = static_cast<long>(read_double(args[2]) * total + 0.5);
  } else if (abbreviates(how, "scroll") && args.size() == 4) {
    const double amount = read_double(args[2]);
    const long count = static_cast<long>(amount > 0 ? std::ceil(amount) : std::floor(amount));
    if (abbreviates(args[3], "units")) {
      first += count;
    } else if (abbreviates(args[3], "pages")) {
      const std::size_t last = std::min(first_ + visible_, rows_.size());
      first += count * static_cast<long>(last - first_);
    } else {
      throw std::runtime_error("bad argument \"" + args[3] + "\": must be units or pages");
    }
  } else if (abbreviates(how, "moveto") || abbreviates(how, "scroll")) {
    wrong_args(path_, "yview " + how + (how[0] == 'm' ? " fraction" : " number units|pages"));
  } else {
    throw std::runtime_error("bad option \"" + how + "\": must be moveto or scroll");
  }
  show_from(static_cast<std::size_t>(std::max(0L, first)));
  return "";
}

std::string PagesTable::configure_command(const std::vector<std::string>& args) {
  const auto is_yscroll = [](const std::string& option) { return abbreviates(option, "-yscrollcommand", 2); };
  if (args[0] == "cget") {
    if (args.size() == 2 && is_yscroll(args[1])) return yscroll_command_;
    return forward(args);
  }
  if (args.size() == 2 && is_yscroll(args[1])) {
    return "-yscrollcommand yScrollCommand ScrollCommand {} " + tcl::quote(yscroll_command_);
  }
  if (args.size() < 3) return forward(args);
  std::vector<std::string> rest = {args[0]};
  std::optional<std::string> command;
  for (std::size_t k = 1; k < args.size(); ++k) {
    if (is_yscroll(args[k]) && k + 1 < args.size()) {
      command = args[++k];
    } else {
      rest.push_back(args[k]);
    }
  }
  const std::string result = rest.size() > 1 ? forward(rest) : std::string();
  if (command) {
    yscroll_command_ = *command;
    last_fractions_.clear();
    update_scroll_bar();
  }
  return result;
}

}  // namespace skimrook
