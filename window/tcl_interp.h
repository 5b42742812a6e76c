#pragma once
// A thin C++ layer over the Tcl C API: an owned interpreter, script evaluation that turns Tcl
// errors into exceptions, variables, commands backed by std::function, write traces and timers.
//
// Every member runs on the thread that created the interpreter (the window thread); Tcl binds an
// interpreter to its creating thread.

#include <tcl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace skimrook::tcl {

// A Tcl error carried as a C++ exception; what() is the interpreter's result text.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Quotes `text` as one Tcl list element (safe to splice into a script as a single word).
[[nodiscard]] std::string quote(std::string_view text);

// Splits a Tcl list into its elements. Throws TclError when `list` is not a well-formed list.
[[nodiscard]] std::vector<std::string> split_list(Tcl_Interp* interp, std::string_view list);

class Interp {
 public:
  // A command's arguments without the command name. Its return value becomes the Tcl result.
  // A C++ exception thrown by the function becomes a Tcl error with the exception's text.
  using Command = std::function<std::string(const std::vector<std::string>& args)>;
  using WriteTrace = std::function<void(const std::string& value)>;
  using Timer = std::function<void()>;

  // Creates the interpreter and runs Tcl_Init. Throws TclError on failure.
  Interp();
  // Cancels pending timers, then deletes the interpreter (destroying any Tk windows first).
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Loads Tk into this interpreter; the main window "." then exists. Throws TclError, e.g.
  // "no display name and no $DISPLAY environment variable".
  void init_tk();

  // Evaluates `script` at global level; returns the result, throws TclError with the result text.
  std::string eval(std::string_view script);

  // Global variables. get_var throws TclError when the variable does not exist.
  [[nodiscard]] std::string get_var(const std::string& name) const;
  void set_var(const std::string& name, std::string_view value);

  // Registers a global command. The function lives as long as the interpreter.
  void create_command(const std::string& name, Command fn);

  // Calls fn with the new value after every write to the global variable `name` (including
  // writes by widgets through -textvariable / -variable). Traces fire synchronously.
  void trace_writes(const std::string& name, WriteTrace fn);

  // Runs fn once after `ms` milliseconds of event-loop time. An exception from fn is written to
  // standard error and does not stop the loop. Pending timers are cancelled with the interpreter.
  void after(int ms, Timer fn);

  [[nodiscard]] Tcl_Interp* raw() const { return interp_; }

 private:
  struct PendingTimer {
    Interp* owner;
    std::uint64_t id;
    Tcl_TimerToken token;
    Timer fn;
  };
  static int command_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
  static char* trace_proc(ClientData data, Tcl_Interp* interp, const char* name1, const char* name2, int flags);
  static void timer_proc(ClientData data);

  Tcl_Interp* interp_ = nullptr;
  bool tk_loaded_ = false;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<WriteTrace>> traces_;
  std::map<std::uint64_t, std::unique_ptr<PendingTimer>> timers_;
  std::uint64_t next_timer_id_ = 1;
};

}  // namespace skimrook::tcl
