/*
 * Implements a mutex-guarded queue of byte chunks between a producer that calls Push, Finish or
 * Abort and a reader that blocks in Read. Read copies across chunk boundaries, using front_offset_
 * to track how much of the front chunk is used up. Both hooks run outside the lock: on_demand once
 * each time the reader finds nothing buffered, before it waits, and on_consumed after each read
 * that returned bytes.
 */
#include "platform/http/body_pipe.h"

#include <algorithm>
#include <cstring>

namespace corvanlink::http::internal {

void BodyPipe::Push(std::string_view data) {
  if (data.empty()) {
    return;
  }
  {
    MutexLock lock(mu_);
    // Data pushed after Finish or Abort is dropped.
    if (eof_ || err_) {
      return;
    }
    chunks_.emplace_back(data);
    buffered_ += data.size();
    // Clearing demanded_ lets the reader call on_demand again the next time the buffer runs dry.
    demanded_ = false;
  }
  cv_.NotifyAll();
}

void BodyPipe::Finish() {
  {
    MutexLock lock(mu_);
    // After an abort, Finish does nothing, so readers keep getting the error.
    if (err_) {
      return;
    }
    eof_ = true;
  }
  cv_.NotifyAll();
}

size_t BodyPipe::Abort(const Error& err) {
  size_t dropped = 0;
  {
    MutexLock lock(mu_);
    if (err_) {
      return 0;
    }
    err_ = err;
    dropped = buffered_;
    chunks_.clear();
    front_offset_ = 0;
    buffered_ = 0;
  }
  cv_.NotifyAll();
  return dropped;
}

bool BodyPipe::Ended() const {
  MutexLock lock(mu_);
  return eof_ || err_.has_value();
}

Result<size_t> BodyPipe::Read(std::span<uint8_t> out) {
  if (out.empty()) {
    return size_t{0};
  }
  size_t n = 0;
  {
    MutexLock lock(mu_);
    while (buffered_ == 0 && !eof_ && !err_) {
      if (!demanded_ && hooks_.on_demand) {
        demanded_ = true;
        // The lock is released around the hook, so a hook that calls Push, which takes mu_, does
        // not run under it; the loop then re-checks the state.
        lock.Unlock();
        hooks_.on_demand();
        lock.Lock();
        continue;
      }
      cv_.Wait(mu_);
    }
    // Once Finish is called and the buffer is empty, the loop exits and Read returns 0 as the end.
    if (err_) {
      return *err_;
    }
    while (n < out.size() && !chunks_.empty()) {
      const std::string& front = chunks_.front();
      size_t take = std::min(out.size() - n, front.size() - front_offset_);
      std::memcpy(out.data() + n, front.data() + front_offset_, take);
      n += take;
      front_offset_ += take;
      if (front_offset_ == front.size()) {
        chunks_.pop_front();
        front_offset_ = 0;
      }
    }
    buffered_ -= n;
  }
  if (n > 0 && hooks_.on_consumed) {
    hooks_.on_consumed(n);
  }
  return n;
}

}  // namespace corvanlink::http::internal
