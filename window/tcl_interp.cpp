/*
 * Wraps one Tcl interpreter so that C++ code can run scripts, use global variables and receive
 * callbacks. Text goes in as Tcl_Obj values from new_string and comes back as copies made by
 * obj_text, while Tcl failures surface as TclError. For commands, write traces and timers, Tcl
 * holds a raw pointer to a heap object owned by the Interp, and a static function casts it back,
 * so those objects must outlive Tcl's use of them. Tk is optional: init_tk sets the flag that the
 * destructor tests before it destroys the main window.
 */
#include "tcl_interp.h"

#include <tk.h>

#include <iostream>
#include <mutex>

namespace skimrook::tcl {
namespace {

// Tcl wants to know the executable once per process before the first interpreter exists.
void find_executable_once() {
  static std::once_flag once;
  std::call_once(once, [] { Tcl_FindExecutable("/proc/self/exe"); });
}

// Holds a reference on a Tcl_Obj for the lifetime of the guard.
class ObjRef {
 public:
  // A new Tcl_Obj starts with a count of zero, so this raises it to one and the destructor's
  // decrement frees it.
  explicit ObjRef(Tcl_Obj* obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
  ~ObjRef() { Tcl_DecrRefCount(obj_); }
  ObjRef(const ObjRef&) = delete;
  ObjRef& operator=(const ObjRef&) = delete;
  [[nodiscard]] Tcl_Obj* get() const { return obj_; }

 private:
  Tcl_Obj* obj_;
};

// The result has no reference yet: pass it to a Tcl call that takes it over, or hold it in an
// ObjRef.
Tcl_Obj* new_string(std::string_view text) { return Tcl_NewStringObj(text.data(), static_cast<int>(text.size())); }

std::string obj_text(Tcl_Obj* obj) {
  int length = 0;
  const char* bytes = Tcl_GetStringFromObj(obj, &length);
  return std::string(bytes, static_cast<std::size_t>(length));
}

}  // namespace

std::string quote(std::string_view text) {
  // Tcl does the quoting when a one-element list is turned into text: `a b` becomes `{a b}`, and
  // empty text becomes `{}`.
  ObjRef list(Tcl_NewListObj(0, nullptr));
  Tcl_ListObjAppendElement(nullptr, list.get(), new_string(text));
  return obj_text(list.get());
}

std::vector<std::string> split_list(Tcl_Interp* interp, std::string_view list) {
  ObjRef obj(new_string(list));
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(interp, obj.get(), &count, &items) != TCL_OK) {
    throw TclError(interp != nullptr ? Tcl_GetStringResult(interp) : "not a well-formed list");
  }
  // `items` points into storage belonging to `obj`, so the elements are copied out before the
  // guard releases it; `a {b c}` yields "a" and "b c".
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(obj_text(items[i]));
  return out;
}

Interp::Interp() {
  find_executable_once();
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK) {
    // The message is copied first because deleting the interpreter frees its result, and the
    // destructor does not run after a throwing constructor.
    const std::string message = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    throw TclError(message);
  }
}

Interp::~Interp() {
  // Handlers hold raw pointers into timers_, so they are cancelled before the entries are freed;
  // the event loop below could otherwise fire one.
  for (auto& [id, timer] : timers_) Tcl_DeleteTimerHandler(timer->token);
  timers_.clear();
  // The main window may already have been closed, in which case there is nothing to destroy.
  if (tk_loaded_ && Tk_MainWindow(interp_) != nullptr) {
    Tcl_Eval(interp_, "catch {destroy .}");
  }
  Tcl_DeleteInterp(interp_);
  // Let Tk finish tearing down its windows before the command objects go away.
  while (Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS) != 0) {
  }
}

void Interp::init_tk() {
  if (Tk_Init(interp_) != TCL_OK) throw TclError(Tcl_GetStringResult(interp_));
  tk_loaded_ = true;
}

std::string Interp::eval(std::string_view script) {
  ObjRef obj(new_string(script));
  if (Tcl_EvalObjEx(interp_, obj.get(), TCL_EVAL_GLOBAL) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(interp_));
  }
  return obj_text(Tcl_GetObjResult(interp_));
}

std::string Interp::get_var(const std::string& name) const {
  // TCL_LEAVE_ERR_MSG puts the reason in the interpreter's result, which the throw below reads;
  // without it the text could be left over from an earlier call.
  Tcl_Obj* value = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (value == nullptr) throw TclError(Tcl_GetStringResult(interp_));
  return obj_text(value);
}

void Interp::set_var(const std::string& name, std::string_view value) {
  if (Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, new_string(value), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG) ==
      nullptr) {
    throw TclError(Tcl_GetStringResult(interp_));
  }
}

int Interp::command_proc(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  const auto& fn = *static_cast<Command*>(data);
  std::vector<std::string> args;
  // objv[0] is the command name, so objc = 3 gives two arguments.
  args.reserve(static_cast<std::size_t>(objc > 0 ? objc - 1 : 0));
  for (int i = 1; i < objc; ++i) args.push_back(obj_text(objv[i]));
  // Exceptions must stop here, since the caller is Tcl's C code, which cannot unwind them.
  try {
    const std::string result = fn(args);
    Tcl_SetObjResult(interp, new_string(result));
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, new_string(e.what()));
  } catch (...) {
    Tcl_SetObjResult(interp, new_string("unknown C++ exception"));
  }
  return TCL_ERROR;
}

void Interp::create_command(const std::string& name, Command fn) {
  // Each function gets its own allocation, so the address given to Tcl stays valid when the vector
  // grows.
  commands_.push_back(std::make_unique<Command>(std::move(fn)));
  Tcl_CreateObjCommand(interp_, name.c_str(), &Interp::command_proc, commands_.back().get(), nullptr);
}

char* Interp::trace_proc(ClientData data, Tcl_Interp* interp, const char* name1, const char* name2, int flags) {
  if ((flags & TCL_INTERP_DESTROYED) != 0) return nullptr;
  const char* value = Tcl_GetVar2(interp, name1, name2, TCL_GLOBAL_ONLY);
  try {
    (*static_cast<WriteTrace*>(data))(value != nullptr ? value : "");
  } catch (const std::exception& e) {
    std::cerr << "Error in variable trace of " << name1 << ": " << e.what() << std::endl;
  }
  // A null return tells Tcl the write succeeded, so an exception logged above does not fail the
  // script that set the variable.
  return nullptr;
}

void Interp::trace_writes(const std::string& name, WriteTrace fn) {
  traces_.push_back(std::make_unique<WriteTrace>(std::move(fn)));
  if (Tcl_TraceVar2(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, &Interp::trace_proc,
                    traces_.back().get()) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(interp_));
  }
}

void Interp::timer_proc(ClientData data) {
  auto* pending = static_cast<PendingTimer*>(data);
  Interp* owner = pending->owner;
  // The callback is moved out before its entry is erased, so it can run after `pending` is gone
  // and may itself call after().
  Timer fn = std::move(pending->fn);
  owner->timers_.erase(pending->id);  // frees `pending`
  try {
    fn();
  } catch (const std::exception& e) {
    std::cerr << "Error in timer callback: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Error in timer callback: unknown C++ exception" << std::endl;
  }
}

void Interp::after(int ms, Timer fn) {
  const std::uint64_t id = next_timer_id_++;
  auto pending = std::make_unique<PendingTimer>(PendingTimer{this, id, nullptr, std::move(fn)});
  // Tcl runs timer handlers only from the event loop, so even with ms = 0 the entry is in timers_
  // before timer_proc looks for it.
  pending->token = Tcl_CreateTimerHandler(ms, &Interp::timer_proc, pending.get());
  timers_.emplace(id, std::move(pending));
}

}  // namespace skimrook::tcl
