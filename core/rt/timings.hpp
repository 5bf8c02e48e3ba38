#pragma once
// Every time limit and period of the LAN protocol, with the real values as
// defaults. Components take a Timings; tests shorten the fields they exercise.
//
// One silence rule for every give-up on the outside world (a folder, a
// server, a child program): a step is given up when what it waits on has
// taken or given nothing for its silence time, never because the step is
// long. Each write that returns, each range of a file flushed, each byte read
// and each entry listed is an answer (rt::Heard, rt::heard()), so a disk that
// takes data at any rate never fails a file, whatever its size; only one that
// takes nothing at all for the whole silence time does.
#include <chrono>
#include <cstddef>

namespace zelto::rt {

struct Timings {
  // An accepted connection must deliver its first plain frame within this.
  std::chrono::milliseconds first_frame{std::chrono::seconds(10)};
  // The same while the places for connections not authenticated yet are
  // nearly all taken (Limits::handshake_pressure).
  std::chrono::milliseconds first_frame_under_pressure{std::chrono::seconds(2)};
  // A connection younger than this has not had time to send its first frame:
  // while an older one can make room for a newcomer, it is not the one.
  std::chrono::milliseconds first_frame_grace{300};
  // A hello naming a paired device or a QR pairing from a failing address,
  // answered this long ago without the peer's `auth` or proof, has had its
  // time: it no longer holds its claim against others; so has a first frame
  // that is no claim (see core/engine/handshakes.hpp).
  std::chrono::milliseconds auth_grace{std::chrono::seconds(1)};
  // The same for a claim from an address that is not failing: a real phone on
  // a busy Wi-Fi may need seconds for its `auth` or proof (3 s is allowed for),
  // and meanwhile only a claim from a cleaner address takes its place.
  std::chrono::milliseconds long_auth_grace{std::chrono::seconds(5)};
  // The failures of an address (connections from it that ended without
  // authenticating or without what they came for) count half after this.
  std::chrono::milliseconds failure_half_life{std::chrono::seconds(10)};
  // After the PC answers a hello, the peer's `auth` must arrive within this.
  std::chrono::milliseconds peer_auth{std::chrono::seconds(10)};
  // An outbound connection: connect, hello and `auth` together.
  std::chrono::milliseconds outbound_handshake{std::chrono::seconds(10)};
  // Silence on a live session: each read gets this much, re-armed by every
  // inbound frame; then the session ends with "idle timeout".
  std::chrono::milliseconds idle{std::chrono::seconds(90)};
  // A session whose writer cannot hand one frame to the socket within this
  // (the peer stopped reading) is closed, so it cannot hang with a full queue.
  std::chrono::milliseconds write_stall{std::chrono::seconds(90)};
  // Keep-alive `ping` from the session writer; the first one this long after
  // the session starts.
  std::chrono::milliseconds ping_period{std::chrono::seconds(30)};
  // How long a code pairing request waits for the user's answer.
  std::chrono::milliseconds pair_answer{std::chrono::seconds(120)};
  // Pairing with another PC by code: connecting and its key answer, then its
  // user's decision (that PC waits pair_answer for its user, so a little more).
  std::chrono::milliseconds lan_pair_connect{std::chrono::seconds(10)};
  std::chrono::milliseconds lan_pair_decision{std::chrono::seconds(130)};
  // An `adb_wake` time stamp is fresh when it differs from the local clock by
  // at most this, either way. Compared in whole seconds.
  std::chrono::seconds wake_freshness{300};
  // Pause between passes of the outbound dialer.
  std::chrono::milliseconds dial_period{std::chrono::seconds(8)};
  // The silence time of a user's folder (the download folder, a folder a
  // device writes into or reads from) during a transfer: when it has taken or
  // given nothing for this long (no file made, no write returned, no range
  // flushed, nothing read), the transfer fails with "…没有响应" and the
  // session goes on. A received file is written in pieces and flushed range
  // by range, each range sized to take an eighth of this at the rate the disk
  // showed (at least 64 KiB), so a slow disk that takes a range now and then
  // never reaches it, however long the whole flush is.
  std::chrono::milliseconds folder_answer{std::chrono::seconds(5)};
  // Messages the outbound queue of one session holds before senders wait.
  std::size_t session_queue_capacity = 32;
  // Bytes of received chunks of one incoming file that wait to be hashed and
  // written; at this much the session stops reading (so TCP slows the sender)
  // until the file's writer has caught up.
  std::size_t incoming_queue_bytes = std::size_t(8) << 20;
  // Bytes of one incoming file written between two flushes that run beside
  // the writes, so that the flush after the last chunk has little left to do
  // (on a disk slower than the network, what the one beside the writes has
  // not reached yet).
  std::size_t incoming_sync_bytes = std::size_t(32) << 20;
};

// What one requester or peer may keep open at once, with the program's
// values as defaults; tests lower them.
struct Limits {
  // Code pairings waiting for the user's answer, in all and from one address.
  std::size_t pending_code_pairings = 4;
  std::size_t pending_code_pairings_per_address = 1;
  // QR pairings waiting for the requester's proof, in all and from one address.
  std::size_t qr_pairings = 4;
  std::size_t qr_pairings_per_address = 1;
  // At most one log line about refused pairing requests per this period.
  std::chrono::milliseconds pairing_refusal_log_period{std::chrono::seconds(10)};
  // Incoming files of one session that are created but not yet ended.
  std::size_t unfinished_files_per_session = 64;
  // Clip images one session is sending to this PC at once.
  std::size_t open_clip_images_per_session = 2;
  // Accepted connections not authenticated yet (each may hold a frame buffer
  // of up to 64 KiB for the first-frame time limit), in all and from one
  // address; beyond them an older one is closed to make room for a newcomer.
  std::size_t handshakes = 64;
  std::size_t handshakes_per_address = 8;
  // From this many on, a connection gets Timings::first_frame_under_pressure
  // for its first frame.
  std::size_t handshake_pressure = 48;
  // Hellos naming one paired device held at once before its `auth`.
  std::size_t hellos_per_paired_id = 8;
  // Of them, hellos from the device's last address sheltered at once (they
  // never make room in their time); beyond them, such a hello makes room and
  // gives way as any claim does.
  std::size_t sheltered_hellos_per_paired_id = 2;
  // Claims anyone can make without a secret (hellos from elsewhere than the
  // device's last address, QR pairings), in all and from one address.
  std::size_t claims = 16;
  std::size_t claims_per_address = 2;
  // An address is failing while its failures, each halved every
  // Timings::failure_half_life, add up to this much: from its second failure
  // within a half-life on. The failures of at most failure_addresses addresses
  // are remembered.
  double failing_at = 1.5;
  std::size_t failure_addresses = 4096;
  // At most one log line about connections closed for the limits per this period.
  std::chrono::milliseconds handshake_close_log_period{std::chrono::seconds(10)};
  // Connections that end with an error before authenticating get a line of
  // their own up to this many per handshake_close_log_period (a sample); the
  // others are counted in one line, so that a flood cannot flood the log.
  std::size_t unauthenticated_end_lines = 1;
  // Once this many were open at once and all have ended, the memory they
  // freed is handed back to the system.
  std::size_t handshake_burst = 32;
  // What one device's received clips and snippets may leave waiting while
  // its earlier ones are handled (one at a time, off the event loop): clip
  // images, clip texts and snippet records. One more drops the oldest of its
  // kind, counted in a log line at most once per drop_log_period.
  std::size_t waiting_clip_images_per_session = 2;
  std::size_t waiting_clip_texts_per_session = 32;
  std::size_t waiting_snippets_per_session = 512;
  std::chrono::milliseconds drop_log_period{std::chrono::seconds(10)};
  // A paired id whose auth cannot be opened is shown as a key mismatch only
  // after this many failures within the period: anyone who knows the id can
  // send one frame that does not open.
  // Only failures from the id's last authenticated address count so; from
  // any other address they must go on for key_mismatch_span with no
  // successful session between. While the id has a live session, none counts.
  std::size_t key_mismatch_failures = 3;
  std::chrono::milliseconds key_mismatch_period{std::chrono::minutes(10)};
  std::chrono::milliseconds key_mismatch_span{std::chrono::hours(1)};
};

}  // namespace zelto::rt
