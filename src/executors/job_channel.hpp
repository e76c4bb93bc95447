#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vz::executors {

// The messages between the service and the workers it starts ahead of their
// jobs, on Unix sequenced-packet sockets: one message is one read, and may
// carry one descriptor along.
//
// A waiting worker reads one job from its standard input: the job directory
// and the descriptor its output and error output go to. One job per worker:
// the service closes its end after sending, and a worker whose socket closes
// without a job (the service stopped or ended) ends too.
//
// The worker template (`vurozivoze_worker --serve`) reads requests for
// waiting workers from its standard input: each names plug-in directories to
// load first; it answers each with the new worker's process id and the
// service's end of that worker's socket.

struct ChannelMessage {
  std::string text;
  int fd = -1;  // the descriptor that came with it, if any (close-on-exec)
};

// False when the other end is gone (no SIGPIPE) or, with `wait` false, when
// the message would have to wait.
bool send_message(int channel, const std::string& text, int fd = -1);

// The next message; nothing when the other end closed the socket, when it
// sent something too large, or, with `wait` false, when none is there yet
// (`would_wait` then says so).
std::optional<ChannelMessage> receive_message(int channel, bool wait = true,
                                              bool* would_wait = nullptr);

// Sends the job; false when the worker is no longer there to take it.
bool send_job(int channel, const std::filesystem::path& job_dir, int error_fd);

}  // namespace vz::executors
