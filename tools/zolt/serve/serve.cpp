#include "serve.h"

#include <httplib.h>
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#include "backup_archive.h"
#include "calendar.h"
#include "commands.h"
#include "console.h"
#include "device.h"
#include "output.h"
#include "platform.h"
#include "session.h"

namespace zoltcli {
namespace serve {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A window that has not asked anything for this long has been closed (or its computer slept):
// another may edit.
constexpr auto kEditorLease = std::chrono::seconds(15);

// Gives two hex digits a byte, so 24 bytes make a token of 48 characters. getrandom may return
// fewer bytes than asked or be interrupted by a signal, hence the loop that goes on from `got`;
// any other error throws, as a token that can be guessed must not be handed out.
std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = getrandom(random.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure(std::string("no random numbers for the page's token: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : random) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

// Compares every byte whatever the first difference, so that the time of a refusal tells
// nothing about the token.
bool SameSecret(const std::string &given, const std::string &secret) {
  // A wrong length is a difference from the start: the loop runs over the secret's length and
  // would not notice extra bytes at the end of `given`. Missing bytes are compared as 0.
  unsigned char difference = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i)
    difference |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
  return difference == 0;
}

// Walks each Cookie header pair by pair, split at the semicolons. The name is compared together
// with its "=", so a cookie whose name merely begins with `name` does not match. The first match
// wins; the empty string means there is none, which Refused takes as no token.
std::string CookieValue(const httplib::Request &request, const std::string &name) {
  for (std::size_t i = 0; i < request.get_header_value_count("Cookie"); ++i) {
    const std::string header = request.get_header_value("Cookie", i);
    std::size_t at = 0;
    while (at < header.size()) {
      std::size_t end = header.find(';', at);
      if (end == std::string::npos) end = header.size();
      std::string pair = header.substr(at, end - at);
      const std::size_t first = pair.find_first_not_of(' ');
      pair = first == std::string::npos ? "" : pair.substr(first);
      if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
      at = end + 1;
    }
  }
  return "";
}

// The path names one of the server's own resources, or nothing: a request never names a file
// of this machine.
bool PlainRequestPath(const std::string &path) {
  if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
    return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (part == ".." || part == ".") return false;
    start = end + 1;
  }
  return true;
}

void SendError(httplib::Response &response, int status, const std::string &message) {
  response.status = status;
  response.set_content(Json{{"error", message}}.dump(), "application/json");
}

void SendJson(httplib::Response &response, const Json &document) {
  response.set_content(document.dump(), "application/json");
  response.set_header("Cache-Control", "no-store");
}

const char *StateName(WriteProgress::State state) {
  switch (state) {
    case WriteProgress::State::kIdle: return "idle";
    case WriteProgress::State::kWriting: return "writing";
    case WriteProgress::State::kWaiting: return "waiting";
    case WriteProgress::State::kDone: return "done";
    case WriteProgress::State::kFailed: return "failed";
  }
  return "idle";
}

Json ProgressJson(const WriteProgress &p) {
  return {{"state", StateName(p.state)},
          {"done", p.done},
          {"total", p.total},
          {"units_written", p.units_written},
          {"message", p.message}};
}

std::string FileName(std::string name) {
  // A label, never a path: what follows the last separator, without control characters.
  const std::size_t slash = name.find_last_of("/\\");
  // Both separators count whatever the system: "C:\pics\a.png" and "pics/a.png" both give "a.png",
  // and a name that ends in a separator gives an empty one.
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string clean;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7F) clean += static_cast<char>(c);
  if (clean.size() > 255) clean.resize(255);
  return clean;
}

// Ties the HTTP routes to one Session. session_.lock guards the session and the device under it,
// editor_lock_ the window that edits, start_lock_ the start of a write, and cached_lock_ the state
// shown during one. The session and `unplug` are held by reference and must outlive the server.
// Bind comes before Address, since port 0 becomes a real port only there.
class Server {
 public:
  Server(Session &session, std::uint16_t port, Unplug &unplug) : session_(session), port_(port), unplug_(unplug) {
    token_ = RandomHex(24);
    run_ = RandomHex(6);
  }

  std::string Token() const { return token_; }
  httplib::Server &http() { return http_; }

  bool Bind(std::string *error) {
    if (port_ == 0) {
      const int port = http_.bind_to_any_port("127.0.0.1");
      if (port <= 0) {
        *error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        return false;
      }
      port_ = static_cast<std::uint16_t>(port);
    } else if (!http_.bind_to_port("127.0.0.1", port_)) {
      *error = "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(errno) +
               " (another program has the port? --port 0 lets the system pick one)";
      return false;
    }
    // Registered before Serve starts listening, so no request meets a server without its checks.
    Routes();
    return true;
  }
  std::uint16_t port() const { return port_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Waits for a write in progress: the write would be cut short otherwise, and a std::thread
  // destroyed while joinable ends the process.
  void Stop() {
    http_.stop();
    if (writer_.joinable()) writer_.join();
  }

 private:
  // Browsers do not keep cookies apart by port, so the port is part of the name; two servers on
  // this machine would otherwise overwrite each other's token.
  std::string TokenCookie() const { return "zolt-token-" + std::to_string(port_); }

  // "127.0.0.1:PORT", "localhost:PORT" or "[::1]:PORT", this server's port only.
  bool LoopbackHost(const std::string &host) const {
    // The last colon is the one before the port, as "[::1]:PORT" has others inside its brackets. A
    // host given without a port is refused.
    const std::size_t colon = host.rfind(':');
    if (colon == std::string::npos || host.compare(colon + 1, std::string::npos, std::to_string(port_)) != 0)
      return false;
    const std::string name = host.substr(0, colon);
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
  }

  // The checks every request passes before anything else reads it; nullopt: it may go on.
  std::optional<std::pair<int, std::string>> Refused(const httplib::Request &request) const {
    if (!PlainRequestPath(request.path)) return {{400, "a request names no path of this machine"}};
    if (!request.has_header("Host") || !LoopbackHost(request.get_header_value("Host")))
      return {{403, "this server answers only to http://127.0.0.1:" + std::to_string(port_) + "/"}};
    if (request.has_header("Origin") && !LoopbackHost(StripScheme(request.get_header_value("Origin"))))
      return {{403, "requests from another site are refused"}};
    if (request.get_header_value("Sec-Fetch-Site") == "cross-site")
      return {{403, "requests from another site are refused"}};
    std::string given;
    // One source is chosen, in this order: the token parameter, the Authorization header, the
    // cookie. There is no falling back, so a wrong parameter is refused even beside a good cookie,
    // and an Authorization header of another scheme leaves `given` empty and gets 401.
    if (request.has_param("token"))
      given = request.get_param_value("token");
    else if (request.has_header("Authorization")) {
      const std::string value = request.get_header_value("Authorization");
      if (value.compare(0, 6, "token ") == 0)
        given = value.substr(6);
      else if (value.compare(0, 7, "Bearer ") == 0)
        given = value.substr(7);
    } else {
      given = CookieValue(request, TokenCookie());
    }
    if (given.empty()) return {{401, "no token: open the address zolt serve printed, with its ?token="}};
    if (!SameSecret(given, token_)) return {{403, "wrong token: open the address zolt serve printed"}};
    return std::nullopt;
  }

  static std::string StripScheme(const std::string &origin) {
    return origin.compare(0, 7, "http://") == 0 ? origin.substr(7) : "\x01";
  }

  // The window that edits; every other one sees the device read-only. A request that comes
  // while no window edits takes the edit over.
  bool Editor(const httplib::Request &request) {
    const std::string window = request.get_header_value("X-Zolt-Window");
    std::lock_guard<std::mutex> guard(editor_lock_);
    const auto now = SteadyClock::now();
    // The holder renews its lease with each call, so a page that keeps asking stays the editor.
    // Another window gets the edit once more than 15 seconds have passed without such a call, or
    // after /api/release. A request without the X-Zolt-Window header goes by the empty window
    // name.
    if (!has_editor_ || now - editor_seen_ > kEditorLease || editor_ == window) {
      has_editor_ = true;
      editor_ = window;
      editor_seen_ = now;
      return true;
    }
    return false;
  }

  const char *ReadOnlyMessage() const {
    return "Another window is editing this device; this one shows it read-only until that window is closed.";
  }

  // Runs `edit` for the editing window, under the session's lock; 409 for another window or
  // while the device is being written.
  void Edit(const httplib::Request &request, httplib::Response &response, const std::function<Json()> &edit) {
    // writing_ is looked at before the lock because the writer holds the lock for the whole write,
    // and a request waiting for it would hang that long. `edit` must return a JSON object or null,
    // since the new state is put into it. What it throws becomes the answer: a Refusal with its
    // own status, a UsageError as 400, other exceptions as 500.
    if (!Editor(request)) return SendError(response, 409, ReadOnlyMessage());
    if (writing_) return SendError(response, 409, "the device is being written; wait until it is done");
    std::lock_guard<std::mutex> guard(session_.lock);
    try {
      Json result = edit();
      result["state"] = StateLocked(true);
      SendJson(response, result);
    } catch (const Refusal &refusal) {
      SendError(response, refusal.status, refusal.what());
    } catch (const UsageError &usage) {
      SendError(response, 400, usage.what());
    } catch (const std::exception &failure) {
      SendError(response, 500, failure.what());
    }
  }

  // The state as the page draws it; the session's lock is held.
  Json StateLocked(bool editor) {
    Json state = session_.State();
    state["run"] = run_;
    state["editor"] = editor;
    state["read_only"] = editor ? Json() : Json(ReadOnlyMessage());
    state["fit"] = {{"available", true}, {"most_input", Session::kMostFitInput}};
    state["write"] = ProgressJson(session_.Progress());
    {
      // Each state built is also kept for /api/state to give out during a write. It has a lock of
      // its own because that reader cannot wait for the session's.
      std::lock_guard<std::mutex> guard(cached_lock_);
      cached_state_ = state;
    }
    return state;
  }

  static std::vector<std::uint64_t> Numbers(const Json &body, const char *key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_array())
      throw Refusal(400, std::string("the body must be {\"") + key + "\": [numbers]}");
    std::vector<std::uint64_t> numbers;
    for (const Json &n : body[key]) {
      // A whole number from 0 up parses as unsigned, so [3, 0] passes while -1, 1.5 and "3" are
      // refused. Order and duplicates stay as they were sent.
      if (!n.is_number_unsigned()) throw Refusal(400, std::string("\"") + key + "\" holds numbers of files only");
      numbers.push_back(n.get<std::uint64_t>());
    }
    return numbers;
  }

  static Json Body(const httplib::Request &request) {
    if (request.body.empty()) return Json::object();
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) throw Refusal(400, "the body is not JSON");
    return body;
  }

  // Reads a body announced by its length, never more than `most` bytes; false with the
  // response set when it is longer or not announced.
  static bool ReadBody(const httplib::Request &request, httplib::Response &response,
                       const httplib::ContentReader &reader, std::uint64_t most, const std::string &too_big,
                       Bytes *out) {
    if (!request.has_header("Content-Length")) {
      SendError(response, 411, "the request must give its Content-Length");
      return false;
    }
    const std::string length_text = request.get_header_value("Content-Length");
    char *end = nullptr;
    // strtoull gives its largest value for a number too long for it, and "-1" wraps to the same
    // value, so both end at the size check below.
    const unsigned long long length = std::strtoull(length_text.c_str(), &end, 10);
    if (length_text.empty() || end == nullptr || *end != '\0') {
      SendError(response, 400, "a Content-Length that is not a number");
      return false;
    }
    if (length > most) {
      // Refused from the header alone: the body is not read, and the connection ends with it.
      response.set_header("Connection", "close");
      SendError(response, 413, too_big);
      return false;
    }
    out->reserve(static_cast<std::size_t>(length));
    bool over = false;
    reader([&](const char *data, std::size_t size) {
      // Stops the reader as soon as more arrives than was announced, so `out` never grows past
      // `length`, which is itself at most `most`. A body that ends early is caught by the
      // comparison after the reader.
      if (out->size() + size > length) {
        over = true;
        return false;
      }
      out->insert(out->end(), data, data + size);
      return true;
    });
    if (over || out->size() != length) {
      response.set_header("Connection", "close");
      SendError(response, 400, "the body does not have the length its Content-Length gives");
      return false;
    }
    return true;
  }

  std::string UploadTooBig(std::uint64_t most) {
    return most == 0 ? "no room left on the device: remove files first"
                     : "that file does not fit: the device has room for " + std::to_string(most) +
                           " bytes more (a file holds at most " + std::to_string(kMaxFileSize) + ")";
  }

  void Routes() {
    // Runs before a route is looked up, so a new route gets the checks without doing anything for
    // them. Unhandled lets the request go on. Under /api/ a refusal is JSON, elsewhere plain text.
    http_.set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
      const auto refused = Refused(request);
      if (!refused) return httplib::Server::HandlerResponse::Unhandled;
      if (request.path.compare(0, 5, "/api/") == 0) {
        SendError(response, refused->first, refused->second);
      } else {
        response.status = refused->first;
        response.set_content("zolt serve: " + refused->second + "\n", "text/plain; charset=utf-8");
      }
      // A refused request's body is never read.
      response.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    });
    // A client that asks before it sends a body hears the refusal before sending it.
    http_.set_expect_100_continue_handler([this](const httplib::Request &request, httplib::Response &) {
      if (const auto refused = Refused(request)) return refused->first;
      return 100;
    });

    http_.Get("/", [this](const httplib::Request &request, httplib::Response &response) {
      // Only the right token gets this far, since the gate has compared it already. The 303 makes
      // the browser ask for "/" again without the parameter, and then the cookie passes the gate.
      if (request.has_param("token")) {
        // The token moves into a cookie of this address only, and out of the address bar.
        response.set_header("Set-Cookie", TokenCookie() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        response.set_redirect("/", 303);
        return;
      }
      ServeAsset("/index.html", response);
    });
    for (std::size_t i = 0; i < kAssetCount; ++i) {
      const std::string path = kAssets[i].path;
      if (path == "/index.html") continue;
      http_.Get(path,
                [this, path](const httplib::Request &, httplib::Response &response) { ServeAsset(path, response); });
    }

    http_.Get("/api/state", [this](const httplib::Request &request, httplib::Response &response) {
      // Asking for the state counts as a sign of life: it renews the lease of the window that
      // edits, or gives the edit to this one if it is free.
      const bool editor = Editor(request);
      if (writing_) {
        std::lock_guard<std::mutex> guard(cached_lock_);
        // The copy may have been made for another window, so the fields that depend on who asks
        // and on the progress are set again. Progress() is called here without the session's lock,
        // which the writer holds.
        Json state = cached_state_;
        state["editor"] = editor;
        state["read_only"] = editor ? Json() : Json(ReadOnlyMessage());
        state["write"] = ProgressJson(session_.Progress());
        return SendJson(response, state);
      }
      std::lock_guard<std::mutex> guard(session_.lock);
      SendJson(response, StateLocked(editor));
    });
    http_.Get("/api/write", [this](const httplib::Request &, httplib::Response &response) {
      SendJson(response, ProgressJson(session_.Progress()));
    });
    // Nineteen digits at most keep the id within 64 bits: 9999999999999999999 is below 2^64, which
    // is about 1.8e19, so strtoull cannot overflow.
    http_.Get(R"(/api/thumbnail/(\d{1,19}))", [this](const httplib::Request &request, httplib::Response &response) {
      if (writing_) return SendError(response, 409, "the device is being written; wait until it is done");
      const std::uint64_t id = std::strtoull(request.matches[1].str().c_str(), nullptr, 10);
      std::lock_guard<std::mutex> guard(session_.lock);
      try {
        std::string why;
        const Bytes png = session_.Thumbnail(id, &why);
        if (png.empty()) return SendError(response, 422, why);
        response.set_content(reinterpret_cast<const char *>(png.data()), png.size(), "image/png");
        // An id names one file for the whole run, and the run is in the address.
        response.set_header("Cache-Control", "private, max-age=86400");
      } catch (const Refusal &refusal) {
        SendError(response, refusal.status, refusal.what());
      } catch (const std::exception &failure) {
        SendError(response, 500, failure.what());
      }
    });

    http_.Post("/api/files", [this](const httplib::Request &request, httplib::Response &response,
                                    const httplib::ContentReader &reader) {
      if (!Editor(request)) return SendError(response, 409, ReadOnlyMessage());
      // Fitted unless asked not to: the page's switch, and a script's ?fit=0.
      const bool fit = request.get_param_value("fit") != "0";
      std::uint64_t most = 0;
      {
        if (writing_) return SendError(response, 409, "the device is being written; wait until it is done");
        std::lock_guard<std::mutex> guard(session_.lock);
        most = session_.MostUploadBytes();
      }
      // A picture to fit may be larger than the room left: what fitting makes of it is checked.
      const std::uint64_t read_most = fit && most != 0 ? std::max(most, Session::kMostFitInput) : most;
      Bytes data;
      // With no room left the limit is 0 and any body that is not empty is refused, fitted or not.
      // With 10 bytes left and fitting on, the limit is still at least kMostFitInput.
      if (!ReadBody(request, response, reader, read_most,
                    fit && most != 0
                        ? "a picture to fit is read up to " + std::to_string(Session::kMostFitInput) + " bytes"
                        : UploadTooBig(most),
                    &data))
        return;
      const std::string name = FileName(request.get_param_value("name"));
      // Edit checks the window and writing_ again: the body was read without a lock, and in that
      // time the edit may have passed to another window or a write may have begun.
      Edit(request, response, [&] { return Json{{"added", session_.Add(name, std::move(data), fit)}}; });
    });
    http_.Post("/api/remove", [this](const httplib::Request &request, httplib::Response &response) {
      Edit(request, response, [&] {
        session_.Remove(Numbers(Body(request), "numbers"));
        return Json::object();
      });
    });
    http_.Post("/api/order", [this](const httplib::Request &request, httplib::Response &response) {
      Edit(request, response, [&] {
        session_.Order(Numbers(Body(request), "order"));
        return Json::object();
      });
    });
    http_.Post("/api/undo", [this](const httplib::Request &request, httplib::Response &response) {
      Edit(request, response, [&] {
        session_.Undo();
        return Json::object();
      });
    });
    http_.Post("/api/discard", [this](const httplib::Request &request, httplib::Response &response) {
      Edit(request, response, [&] {
        session_.Discard();
        return Json::object();
      });
    });
    http_.Post("/api/restore", [this](const httplib::Request &request, httplib::Response &response,
                                      const httplib::ContentReader &reader) {
      if (!Editor(request)) return SendError(response, 409, ReadOnlyMessage());
      std::uint64_t most = 0;
      {
        if (writing_) return SendError(response, 409, "the device is being written; wait until it is done");
        std::lock_guard<std::mutex> guard(session_.lock);
        most = RestoreLimit();
      }
      Bytes archive;
      if (!ReadBody(request, response, reader, most, "that archive is larger than any backup of this device", &archive))
        return;
      Edit(request, response, [&] {
        // `most` bounds what the archive unpacks to as well as the upload. The archive is read and
        // checked in full before Replace is called, so one that is refused changes nothing in the
        // session.
        session_.Replace(ReadBackupArchive(archive, most));
        return Json::object();
      });
    });
    http_.Get("/api/backup", [this](const httplib::Request &, httplib::Response &response) {
      if (writing_) return SendError(response, 409, "the device is being written; wait until it is done");
      std::lock_guard<std::mutex> guard(session_.lock);
      try {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // The text is 27 characters and a null, which fits the 32. It names both the directory
        // inside the tar and the download.
        std::strftime(stamp, sizeof stamp, "zolt-backup-%Y%m%d-%H%M%S", &local);
        const Bytes tar = BackupTar(session_.Files(), stamp);
        response.set_content(reinterpret_cast<const char *>(tar.data()), tar.size(), "application/x-tar");
        response.set_header("Content-Disposition", std::string("attachment; filename=\"") + stamp + ".tar\"");
        response.set_header("Cache-Control", "no-store");
      } catch (const Refusal &refusal) {
        SendError(response, refusal.status, refusal.what());
      } catch (const std::exception &failure) {
        SendError(response, 500, failure.what());
      }
    });
    http_.Post("/api/clock", [this](const httplib::Request &request, httplib::Response &response) {
      Edit(request, response, [&] {
        const Json body = Body(request);
        // Stands when the body has no "time". A "time" that is there but is not a string or does
        // not parse is refused instead of falling back to this.
        ClockTime time = LocalNow();
        if (body.contains("time")) {
          const auto parsed = body["time"].is_string() ? ParseClock(body["time"].get<std::string>()) : std::nullopt;
          if (!parsed) throw Refusal(400, "\"time\" is a real \"YYYY-MM-DD HH:MM:SS\"");
          time = *parsed;
        }
        SetClock(time);
        return Json{{"clock", FormatClock(time)}, {"weekday", time.weekday}};
      });
    });
    http_.Post("/api/write", [this](const httplib::Request &request, httplib::Response &response) {
      if (!Editor(request)) return SendError(response, 409, ReadOnlyMessage());
      // Makes the test and the setting of writing_ one step: of two requests at the same moment,
      // the second waits here and then gets 409.
      std::lock_guard<std::mutex> start(start_lock_);
      if (writing_) return SendError(response, 409, "the device is being written already");
      // The previous writer cleared writing_ as its last act, so there is next to nothing to wait
      // for. Without the join, assigning to a joinable std::thread below would end the process.
      if (writer_.joinable()) writer_.join();
      // Set before the session's lock is taken, so that requests from here on are turned away and
      // do not queue behind the write.
      writing_ = true;
      {
        std::lock_guard<std::mutex> guard(session_.lock);
        session_.BeginWrite();
        // Called for the copy it leaves in cached_state_, which /api/state answers with until the
        // write is over; the result itself is not needed.
        StateLocked(true);
      }
      writer_ = std::thread([this] {
        {
          std::lock_guard<std::mutex> guard(session_.lock);
          if (unplug_.before_write) unplug_.before_write();
          session_.Write();
          // Held through the write: it ends the run now, as it would have then.
          if (const int held = session_.HeldInterrupt()) platform::ActOnInterrupt(held);
        }
        // Cleared after the block above has released the session's lock, so a request that sees
        // false does not find the writer still holding it.
        writing_ = false;
      });
      response.status = 202;
      SendJson(response, ProgressJson(session_.Progress()));
    });
    http_.Post("/api/release", [this](const httplib::Request &request, httplib::Response &response) {
      // Sent by a window as it closes (a beacon, which carries a body but no header of its own).
      const std::string window = request.has_header("X-Zolt-Window") ? request.get_header_value("X-Zolt-Window")
                                                                     : request.body;
      std::lock_guard<std::mutex> guard(editor_lock_);
      // Only the holder's own name gives the edit up; a late message from a window that has
      // already lost it leaves the new editor alone.
      if (has_editor_ && editor_ == window) has_editor_ = false;
      response.status = 204;
    });
  }

  std::uint64_t RestoreLimit() {
    // Needs the session's lock held by the caller. For a capacity of 16 MiB and 1000 table entries
    // the limit is 16777216 + 1024000 + 17825792 = 35627008 bytes.
    const Json state = session_.State();
    // Every file of a full device, with the headers of an archive and the largest manifest.
    return state["space"]["capacity"].get<std::uint64_t>() +
           1024ull * state["file_table_entries"].get<std::uint64_t>() + 17ull * 1024 * 1024;
  }

  void ServeAsset(const std::string &path, httplib::Response &response) {
    for (std::size_t i = 0; i < kAssetCount; ++i)
      if (path == kAssets[i].path) {
        response.set_content(reinterpret_cast<const char *>(kAssets[i].data), kAssets[i].size, kAssets[i].type);
        response.set_header("Cache-Control", "no-cache");
        // The page runs only its own scripts, shows only its own pictures and talks only to
        // this server.
        response.set_header("Content-Security-Policy",
                            "default-src 'self'; img-src 'self' blob:; style-src 'self'; script-src 'self'; "
                            "connect-src 'self'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'");
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("Referrer-Policy", "no-referrer");
        return;
      }
    SendError(response, 404, "no such page");
  }

  Session &session_;
  std::uint16_t port_;
  Unplug &unplug_;
  std::string token_, run_;
  httplib::Server http_;
  std::mutex editor_lock_;
  bool has_editor_ = false;
  std::string editor_;
  SteadyClock::time_point editor_seen_;
  // Handlers read it without a lock, hence atomic. It is set under start_lock_ and cleared by the
  // writer thread.
  std::atomic<bool> writing_{false};
  std::mutex start_lock_;
  std::thread writer_;
  std::mutex cached_lock_;
  Json cached_state_;
};

}  // namespace
}  // namespace serve

bool ServeOffered() { return true; }
bool ServeInProcess() { return true; }
int ServeElsewhere(int, char **) { throw Failure("zolt-serve serves the page itself"); }

int Serve(TraceMonitor &monitor, const ServeOptions &options) {
  using namespace serve;
  Unplug unplug = EmulatedUnplug();
  // The device is built with its reconnect callback before there is a Session to tell, so this
  // stays null until the Session exists and the callback has to test it.
  Session *session_seen = nullptr;
  ProgressBar bar(false);
  // A write that loses the device waits for it as long as any zolt does; the page says so.
  const unsigned wait = unplug.armed ? 120 : platform::ReconnectSeconds();
  Device device(monitor, bar,
                Reconnect{wait,
                          [&] {
                            if (session_seen != nullptr) session_seen->Waiting(wait);
                            platform::PauseOneSecond();
                            if (unplug.each_second) unplug.each_second();
                          },
                          false});
  device.Mount();
  // The page's writes are commits like any other: on the real device read back and kept.
  if (platform::GuardsCommits()) device.GuardAsRealDevice(platform::DeviceIdentity());
  // Asked before a page can change anything, so that no new write starts on top of a commit that
  // is only half done.
  if (device.CommitWaiting())
    throw Failure("a commit to " + platform::DeviceName() + " is unfinished (kept in " + device.Guarded().kept_path +
                  "); zolt resume finishes it, then serve it");
  Session session(device, bar);
  session_seen = &session;
  Server server(session, options.port, unplug);
  std::string error;
  if (!server.Bind(&error)) throw Failure(error);
  const std::string url = server.Address() + "?token=" + server.Token();
  std::string said = "zolt serve: " + platform::DeviceName() + " on " + url + "\n";
  if (!options.output.quiet)
    said +=
        "zolt serve: nothing reaches the device before the page's \"Write to the device\"; Ctrl-C stops "
        "(changes not written are dropped)\n";
  Answer(options.output,
         Json{{"device", platform::DeviceName()}, {"url", url}, {"port", server.port()}, {"token", server.Token()}},
         said);
  // The listening call below does not return while the server runs, and a stdout that goes to a
  // pipe is buffered, so a script reading the address would otherwise wait for it.
  std::fflush(stdout);
  if (options.open && !OpenBrowser(url, &error))
    std::fprintf(stderr, "zolt serve: no browser opened (%s); open the address above\n", error.c_str());
  // Each request is answered in full before the next device step: the library takes one call
  // at a time, and the session's lock sees to it.
  server.http().set_payload_max_length(256u * 1024 * 1024);
  if (!server.http().listen_after_bind()) throw Failure("the server stopped: " + std::string(std::strerror(errno)));
  // Listening has ended by now; what matters here is the join, as the writer thread uses `session`
  // and `device` and must be done before they are destroyed.
  server.Stop();
  return 0;
}

}  // namespace zoltcli
