/*
 * Queues start and stop requests for streaming clients and lets one worker thread carry them out
 * in turn. Start and Stop both go through Ask, which queues while the worller accepts work and
 * otherwise calls Carry on the asking thread. Run takes requests under mMutex but carries them out
 * unlocked, so asking never waits for a stream.
 */
#include "audio/capture/StreamControl.h"

#include <exception>
#include <system_error>

#include "platform/win32/SignalStack.h"
#include "support/LogPrintf.h"

StreamControl::StreamControl() {
  try {
    mThread = win32_standin::StartThread(&StreamControl::Run, this);
    mHasThread = true;
  } catch (const std::system_error& e) {
    // Without the thread every request is carried out where it is asked.
    LogPrintf(3, "Cannot start the stream control thread: %s", e.what());
  }
}

StreamControl::~StreamControl() { Shutdown(); }

void StreamControl::Start(Client client) { Ask(Request{std::move(client), true, nullptr}); }

void StreamControl::Stop(Client client, AfterStop after) { Ask(Request{std::move(client), false, std::move(after)}); }

void StreamControl::Ask(Request request) {
  if (!request.client) return;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Tested and queued under one lock, so no request can slip in after the ending worker has
    // found the queue empty.
    if (mHasThread && !mEnding) {
      mRequests.push_back(std::move(request));
      mCv.notify_all();
      return;
    }
  }
  // Here an exception from the client reaches the asker, whereas Run logs it and goes on.
  Carry(request);
}

void StreamControl::Carry(Request& request) {
  if (request.start) {
    request.client->StartStreaming();
    return;
  }
  request.client->StopStreaming();
  if (request.after) request.after(*request.client);
}

void StreamControl::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnding) return;
    mEnding = true;
    mCv.notify_all();
  }
  if (mThread.joinable()) mThread.join();
}

void StreamControl::Run() {
  try {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      // Ending also wakes the wait, but the loop returns only once the queue is drained.
      mCv.wait(lock, [this] { return mEnding || !mRequests.empty(); });
      if (mRequests.empty()) return;  // ending with nothing left
      Request request = std::move(mRequests.front());
      mRequests.pop_front();
      lock.unlock();
      try {
        Carry(request);
      } catch (const std::exception& e) {
        LogPrintf(3, "Stream control: %s", e.what());
      }
      request = Request{};  // the client reference goes outside the lock
      lock.lock();
    }
  } catch (const std::exception& e) {
    LogPrintf(3, "Stream control thread ended: %s", e.what());
  }
}
