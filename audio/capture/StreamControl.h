// Starts and stops the streams of processing-service clients on a thread of
// its own, one request after the other in the order they were asked, so that
// the frame tick never waits on the network: a stop joins the client's
// worker, which may wait for a connection attempt to settle.
//
// Threads: any thread asks (the frame tick at the start and end of a call);
// the control thread carries the requests out, and runs a stop's follow-up
// after the stop. Lock order: mMutex is innermost; nothing is called under it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "streaming/AudioStreamer.h"

class StreamControl {
 public:
  using Client = std::shared_ptr<quorvel_streamer::AudioStreamer>;
  // Runs on the control thread once the stop has completed.
  using AfterStop = std::function<void(quorvel_streamer::AudioStreamer&)>;

  StreamControl();
  // Carries out what was asked, then joins the control thread.
  ~StreamControl();
  StreamControl(const StreamControl&) = delete;
  StreamControl& operator=(const StreamControl&) = delete;

  void Start(Client client);
  void Stop(Client client, AfterStop after = nullptr);
  // Carries out what was asked, then ends the control thread; later
  // requests are carried out on the asking thread. Idempotent.
  void Shutdown();

 private:
  struct Request {
    Client client;
    bool start = false;
    AfterStop after;
  };
  void Ask(Request request);
  static void Carry(Request& request);
  void Run();

  std::mutex mMutex;
  std::condition_variable mCv;
  std::deque<Request> mRequests;
  bool mEnding = false;
  bool mHasThread = false;  // set once by the constructor
  std::thread mThread;
};
