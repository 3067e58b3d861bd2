// SPDX-License-Identifier: MIT
// Buffered output channels. Each channel's mutex is held around a write into its buffer; a full
// buffer goes out to the file descriptor inside a blocking section, still under that mutex.
//
// Because the mutex is held across a blocking section, a thread must never wait for it while it
// holds its domain lock: another thread holding the mutex may be waiting to get that domain
// lock back. A thread that finds the mutex busy waits for it inside a blocking section.
//
//   velk_all_opened_channels and the links of the list: channels_mutex.
//   a channel's buffer and count: its own mutex.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"

namespace velk_rt {
Mutex channels_mutex;
}

using namespace velk_rt;

namespace {

void channel_lock(channel *ch) {
  if (pthread_mutex_trylock(&ch->mutex) == 0)
    return;
  velk_enter_blocking_section();
  pthread_mutex_lock(&ch->mutex);
  velk_leave_blocking_section();
}

void channel_unlock(channel *ch) {
  pthread_mutex_unlock(&ch->mutex);
}

// With the channel's mutex held. Returns 0 or the error number of the failed write; what could
// not be written stays buffered.
int flush_locked(channel *ch) {
  if (ch->buffered == 0)
    return 0;
  velk_enter_blocking_section_no_pending();
  perturb(VELK_PP_CHANNEL_FLUSH);
  size_t done = 0;
  int err = 0;
  while (done < ch->buffered) {
    ssize_t n = write(ch->fd, ch->buffer + done, ch->buffered - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  velk_leave_blocking_section();
  memmove(ch->buffer, ch->buffer + done, ch->buffered - done);
  ch->buffered -= done;
  return err;
}

} // namespace

extern "C" {

struct channel *velk_all_opened_channels = nullptr;

void velk_plat_mutex_reinit(velk_plat_mutex *m) {
  pthread_mutex_init(m, nullptr);
}

struct channel *velk_open_channel(int fd) {
  running_domain("velk_open_channel");
  auto *ch = static_cast<channel *>(calloc(1, sizeof(channel)));
  if (ch == nullptr)
    velk_raise_out_of_memory();
  int err = pthread_mutex_init(&ch->mutex, nullptr);
  if (err != 0) {
    free(ch);
    velk_check_error(err, "velk_open_channel");
  }
  ch->fd = fd;
  Guard g(channels_mutex);
  ch->next = velk_all_opened_channels;
  velk_all_opened_channels = ch;
  return ch;
}

void velk_channel_write(struct channel *ch, const char *bytes, size_t len) {
  running_domain("velk_channel_write");
  channel_lock(ch);
  int err = 0;
  while (len > 0 && err == 0) {
    size_t n = std::min(len, sizeof ch->buffer - ch->buffered);
    memcpy(ch->buffer + ch->buffered, bytes, n);
    ch->buffered += n;
    bytes += n;
    len -= n;
    if (ch->buffered == sizeof ch->buffer)
      err = flush_locked(ch);
  }
  channel_unlock(ch);
  velk_check_error(err, "velk_channel_write");
}

void velk_channel_flush(struct channel *ch) {
  running_domain("velk_channel_flush");
  channel_lock(ch);
  int err = flush_locked(ch);
  channel_unlock(ch);
  velk_check_error(err, "velk_channel_flush");
}

void velk_close_channel(struct channel *ch) {
  velk_channel_flush(ch);
  {
    Guard g(channels_mutex);
    for (channel **p = &velk_all_opened_channels; *p != nullptr; p = &(*p)->next)
      if (*p == ch) {
        *p = ch->next;
        break;
      }
  }
  pthread_mutex_destroy(&ch->mutex);
  free(ch);
}

} // extern "C"
