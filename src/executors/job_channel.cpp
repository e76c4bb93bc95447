/*
 * Sends and receives single messages on a socket, each a text with at most one descriptor attached
 * as SCM_RIGHTS control data. Both directions share one size limit: the sender refuses longer
 * texts, and the receiver's buffer is exactly that large. Calls broken off by a signal are
 * repeated. send_job() is a plain message whose text is the job directory.
 */
#include "executors/job_channel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vz::executors {

namespace {

// A job directory's path, or a few plug-in directories, are well within it.
constexpr std::size_t kMaxMessage = 65536;

}  // namespace

bool send_message(int channel, const std::string& text, int fd) {
  if (text.size() > kMaxMessage) return false;
  // A message is never empty, so that an empty read means the end.
  const std::string body = text.empty() ? std::string(1, '\n') : text;
  iovec part{const_cast<char*>(body.data()), body.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT makes a full
    // socket buffer count as a failure, so the caller is never held up.
    sent = ::sendmsg(channel, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(body.size());
}

std::optional<ChannelMessage> receive_message(int channel, bool wait, bool* would_wait) {
  // Reset first, so that it ends up true only when no message was there yet, not for a closed
  // socket.
  if (would_wait) *would_wait = false;
  std::string text(kMaxMessage, '\0');
  iovec part{text.data(), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (would_wait) *would_wait = true;
    return std::nullopt;
  }
  int fd = -1;
  if (got > 0)
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int)))
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  // A descriptor may have arrived with a cut message; it is already open in this process and would
  // leak unless closed here.
  if (got <= 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(got));
  // Turns the newline sent for an empty text back into one.
  if (text == "\n") text.clear();
  return ChannelMessage{std::move(text), fd};
}

bool send_job(int channel, const std::filesystem::path& job_dir, int error_fd) {
  return !job_dir.empty() && send_message(channel, job_dir.string(), error_fd);
}

}  // namespace vz::executors
