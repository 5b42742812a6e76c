#include "devtools_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "file_io.h"

namespace skimrook {

namespace {

std::string event_key(std::string_view method, std::string_view session) {
  std::string key(method);
  key += '\n';
  key += session;
  return key;
}

}  // namespace

// ---- PipeTransport ----

PipeTransport::PipeTransport(UniqueFd to_browser, UniqueFd from_browser)
    : to_browser_(std::move(to_browser)), from_browser_(std::move(from_browser)) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("Cannot create a pipe: ") + std::strerror(errno));
  }
  wake_read_ = UniqueFd(wake[0]);
  wake_write_ = UniqueFd(wake[1]);
}

PipeTransport::~PipeTransport() { close(); }

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// A message is looked at for a field that goes to a sink once this much of it has come without
// its end: shorter replies are handed over whole.
constexpr size_t kSinkAfter = 64 * 1024;

}  // namespace

bool PipeTransport::fill() {
  // Drop what has been returned once it is most of the buffer, so the copy stays linear too.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  for (;;) {
    pollfd fds[2] = {{from_browser_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    const ssize_t n = ::read(from_browser_.get(), buffer_.data() + old_size, kReadChunk);
    buffer_.resize(old_size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n > 0;
  }
}

std::optional<std::string> PipeTransport::read_message() { return read_message(nullptr); }

std::optional<std::string> PipeTransport::read_message(const SinkLookup& sink_for) {
  for (;;) {
    const auto end = buffer_.find('\0', scanned_);
    if (end != std::string::npos) {
      std::string message = buffer_.substr(start_, end - start_);
      start_ = scanned_ = end + 1;
      head_checked_ = false;
      return message;
    }
    scanned_ = buffer_.size();
    if (sink_for && !head_checked_ && buffer_.size() - start_ >= kSinkAfter) {
      head_checked_ = true;
      std::size_t text_at = 0;
      if (const std::shared_ptr<FieldSink> sink = field_sink(sink_for, text_at)) {
        // The field's text goes to the sink as it comes; the message keeps its head and goes on
        // from the quote that closes the field.
        const std::string head = buffer_.substr(start_, text_at - start_);
        std::size_t at = text_at;
        bool escaped = false;
        for (;;) {
          std::size_t i = at;
          for (; i < buffer_.size(); ++i) {
            const char c = buffer_[i];
            if (escaped) {
              escaped = false;
            } else if (c == '\\') {
              escaped = true;
            } else if (c == '"' || c == '\0') {
              break;
            }
          }
          if (i > at) sink->take(std::string_view(buffer_.data() + at, i - at));
          if (i < buffer_.size()) {
            buffer_ = head + buffer_.substr(i);
            start_ = 0;
            scanned_ = head.size();
            break;
          }
          buffer_.clear();
          start_ = scanned_ = at = 0;
          if (!fill()) return std::nullopt;
        }
        continue;
      }
    }
    if (!fill()) return std::nullopt;
  }
}

std::shared_ptr<FieldSink> PipeTransport::field_sink(const SinkLookup& sink_for, std::size_t& text_at) const {
  // The browser writes its replies compactly: {"id":12,"result":{"bufferedData":"...
  const std::string_view message(buffer_.data() + start_, buffer_.size() - start_);
  constexpr std::string_view kOpen = "{\"id\":";
  constexpr std::string_view kResult = ",\"result\":{\"";
  if (!message.starts_with(kOpen)) return nullptr;
  std::size_t at = kOpen.size();
  long long id = 0;
  const std::size_t digits = at;
  while (at < message.size() && at - digits < 18 && message[at] >= '0' && message[at] <= '9') {
    id = id * 10 + (message[at] - '0');
    ++at;
  }
  if (at == digits || message.substr(at, kResult.size()) != kResult) return nullptr;
  at += kResult.size();
  std::shared_ptr<FieldSink> sink = sink_for(id);
  if (!sink) return nullptr;
  const std::string key = sink->field + "\":\"";
  if (message.substr(at, key.size()) != key) return nullptr;
  text_at = start_ + at + key.size();
  return sink;
}

void PipeTransport::write_message(std::string_view message) {
  std::lock_guard lock(write_mutex_);
  if (closed_) throw std::runtime_error("Browser connection closed.");
  std::string framed(message);
  framed.push_back('\0');
  // SIGPIPE is ignored by the browser launcher, so a dead browser shows up as EPIPE here.
  if (!write_all(to_browser_.get(), framed)) throw std::runtime_error("Browser connection closed: " + errno_text());
}

void PipeTransport::close() {
  std::lock_guard lock(write_mutex_);
  if (closed_) return;
  closed_ = true;
  to_browser_.reset();
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_.get(), &byte, 1);
}

// ---- DevToolsClient ----

DevToolsClient::DevToolsClient(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {
  reader_ = std::thread([this] { read_loop(); });
}

DevToolsClient::~DevToolsClient() { close(); }

void DevToolsClient::close() {
  transport_->close();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  fail_all("Browser connection closed.");
}

bool DevToolsClient::disconnected() const {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

DevToolsClient::PendingPtr DevToolsClient::send(std::string_view method, CdpJson params, std::string_view session) {
  return send_pending(method, std::move(params), session, nullptr);
}

void DevToolsClient::send(std::string_view method, CdpJson params, std::string_view session, ReplyHandler on_reply,
                          std::shared_ptr<FieldSink> sink) {
  PendingPtr pending = send_pending(method, std::move(params), session, std::move(on_reply), std::move(sink));
  // A command that could not even be sent has its failure handed over here.
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    done = pending->done;
  }
  if (done) deliver(*pending);
}

DevToolsClient::PendingPtr DevToolsClient::send_pending(std::string_view method, CdpJson params,
                                                        std::string_view session, ReplyHandler on_reply,
                                                        std::shared_ptr<FieldSink> sink) {
  auto pending = std::make_shared<Pending>();
  pending->method = method;
  pending->on_reply = std::move(on_reply);
  CdpJson message;
  {
    std::lock_guard lock(mutex_);
    pending->id = next_id_++;
    if (disconnected_) {
      pending->done = pending->failed = true;
      pending->kind = CdpError::Kind::kDisconnected;
      pending->error = pending->method + ": " + disconnect_reason_;
      return pending;
    }
    waiting_[pending->id] = pending;
    if (sink) sinks_[pending->id] = std::move(sink);
  }
  message["id"] = pending->id;
  message["method"] = method;
  message["params"] = std::move(params);
  if (!session.empty()) message["sessionId"] = session;
  try {
    transport_->write_message(message.dump());
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    // Unless the reader has failed it meanwhile, because the browser went away.
    sinks_.erase(pending->id);
    if (waiting_.erase(pending->id) != 0) {
      pending->done = pending->failed = true;
      pending->kind = CdpError::Kind::kDisconnected;
      pending->error = pending->method + ": " + e.what();
    }
  }
  return pending;
}

void DevToolsClient::deliver(Pending& pending) {
  ReplyHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = std::exchange(pending.on_reply, nullptr);
  }
  if (!handler) return;
  std::lock_guard calling(calling_);
  if (pending.failed) {
    handler(nullptr, pending.error);
  } else {
    handler(&pending.result, std::string());
  }
}

CdpJson DevToolsClient::wait(const PendingPtr& pending, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!replied_.wait_for(lock, limit, [&] { return pending->done; })) {
    waiting_.erase(pending->id);
    sinks_.erase(pending->id);
    throw CdpError(CdpError::Kind::kTimeout,
                   pending->method + " timed out after " + std::to_string(limit.count()) + " ms.");
  }
  if (pending->failed) {
    throw CdpError(pending->kind, pending->error);
  }
  return std::move(pending->result);
}

CdpJson DevToolsClient::call(std::string_view method, CdpJson params, std::string_view session,
                             std::chrono::milliseconds limit) {
  return wait(send(method, std::move(params), session), limit);
}

int DevToolsClient::subscribe(std::string_view method, std::string_view session, Listener listener) {
  std::lock_guard lock(mutex_);
  const int token = next_token_++;
  listeners_[token] = Subscription{event_key(method, session), std::make_shared<Listener>(std::move(listener))};
  return token;
}

void DevToolsClient::unsubscribe(int token) {
  {
    std::lock_guard lock(mutex_);
    listeners_.erase(token);
  }
  // A dispatch that copied the listener before the erase may still be calling it.
  std::lock_guard wait_for_calls(calling_);
}

void DevToolsClient::read_loop() {
  const Transport::SinkLookup sink_for = [this](long long id) -> std::shared_ptr<FieldSink> {
    std::lock_guard lock(mutex_);
    const auto it = sinks_.find(id);
    return it == sinks_.end() ? nullptr : it->second;
  };
  for (;;) {
    std::optional<std::string> message = transport_->read_message(sink_for);
    if (!message) break;
    dispatch(std::move(*message));
  }
  fail_all("Browser closed unexpectedly.");
}

void DevToolsClient::dispatch(std::string text) {
  CdpJson message = CdpJson::parse(text, nullptr, false);
  text = std::string();  // a long message is not held twice while it is handled
  if (message.is_discarded() || !message.is_object()) return;

  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    std::unique_lock lock(mutex_);
    auto it = waiting_.find(id->get<long long>());
    if (it == waiting_.end()) return;  // its waiter gave up
    PendingPtr pending = it->second;
    waiting_.erase(it);
    std::shared_ptr<FieldSink> sink;
    if (auto found = sinks_.find(pending->id); found != sinks_.end()) {
      sink = std::move(found->second);
      sinks_.erase(found);
    }
    if (sink) {
      // A reply short enough to come whole: its field goes to the sink all the same.
      const auto result = message.find("result");
      if (result != message.end() && result->is_object()) {
        const auto field = result->find(sink->field);
        if (field != result->end() && field->is_string() && !field->get_ref<const std::string&>().empty()) {
          lock.unlock();
          sink->take(field->get_ref<const std::string&>());
          *field = std::string();
          lock.lock();
        }
      }
    }
    if (auto error = message.find("error"); error != message.end()) {
      pending->failed = true;
      pending->error = error->value("message", std::string("Protocol error"));
      if (auto data = error->find("data"); data != error->end() && data->is_string()) {
        pending->error += ": " + data->get<std::string>();
      }
      pending->error = pending->method + ": " + pending->error;
    } else if (auto result = message.find("result"); result != message.end()) {
      pending->result = std::move(*result);
    } else {
      pending->result = CdpJson::object();
    }
    pending->done = true;
    replied_.notify_all();
    lock.unlock();
    deliver(*pending);
    return;
  }

  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return;
  std::string session;
  if (auto s = message.find("sessionId"); s != message.end() && s->is_string()) session = s->get<std::string>();
  const std::string key = event_key(method->get<std::string>(), session);
  std::lock_guard calling(calling_);
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, sub] : listeners_) {
      if (sub.key == key) targets.push_back(sub.listener);
    }
  }
  static const CdpJson empty = CdpJson::object();
  auto params = message.find("params");
  for (const auto& listener : targets) (*listener)(params != message.end() ? *params : empty);
}

void DevToolsClient::fail_all(const std::string& reason) {
  std::lock_guard calling(calling_);
  std::vector<std::shared_ptr<Listener>> listeners;
  std::vector<PendingPtr> failed;
  {
    std::lock_guard lock(mutex_);
    if (!disconnected_) {
      disconnected_ = true;
      disconnect_reason_ = reason;
      const std::string prefix = event_key(kDisconnectedEvent, "");
      for (const auto& [token, sub] : listeners_) {
        if (sub.key.compare(0, prefix.size(), prefix) == 0) listeners.push_back(sub.listener);
      }
    }
    for (auto& [id, pending] : waiting_) {
      pending->done = pending->failed = true;
      pending->kind = CdpError::Kind::kDisconnected;
      pending->error = pending->method + ": " + disconnect_reason_;
      failed.push_back(pending);
    }
    waiting_.clear();
    sinks_.clear();
    replied_.notify_all();
  }
  for (const auto& pending : failed) deliver(*pending);
  static const CdpJson empty = CdpJson::object();
  for (auto& listener : listeners) (*listener)(empty);
}

}  // namespace skimrook
