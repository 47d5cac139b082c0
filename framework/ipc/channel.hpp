// A page channel: an ordered one-way pipe of messages from the program to one
// callback of one page. Messages are JSON values or binary payloads; either
// send may fail (for example when the page is gone), with an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "framework/runtime/error.hpp"

namespace velmora::fw {

class Channel {
 public:
  virtual ~Channel() = default;
  // The channel's id as the page knows it.
  virtual std::uint32_t id() const = 0;
  virtual Status send_json(const nlohmann::json& message) = 0;
  // May wait while the channel holds as much as it may queue for the page;
  // the wait ends when the page collects, when the page goes (an error), or
  // once stop_waiting() was called (an error, and stopped() is true). Never
  // called on the main thread, where the page collects.
  virtual Status send_binary(std::vector<std::uint8_t> bytes) = 0;
  // Ends the waits of send_binary and hold_room, now and later; a message that
  // needs no wait still goes.
  virtual void stop_waiting() {}
  // True once stop_waiting() or discard() was called.
  virtual bool stopped() const { return false; }
  // Runs `ended` once the page this channel leads to is gone (its web view
  // committed another page, or went away), at once when it already is. It
  // runs on the thread that sees the end and must not block. The request
  // lasts while the returned handle is held. A channel of no page never runs it.
  virtual std::shared_ptr<void> when_page_ends(std::function<void()> ended) {
    (void)ended;
    return nullptr;
  }

  // Room, among what the page's web view may hold, for the next binary
  // message of up to `bytes` bytes, held until send_binary takes it or
  // release_room() lets it go. Lets go of what was held, then waits as
  // send_binary does, and fails as it does.
  virtual Status hold_room(std::size_t /*bytes*/) { return {}; }
  // Grows the held room to `bytes` if the web view has it now: false when it
  // has not (what was held stays held), an error as for hold_room.
  virtual Result<bool> grow_room(std::size_t /*bytes*/) { return true; }
  virtual void release_room() {}

  // The page closed the channel: binary messages still queued for it are
  // dropped, its waits end, and later binary messages fail.
  virtual void discard() { stop_waiting(); }
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace velmora::fw
