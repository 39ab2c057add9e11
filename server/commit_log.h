// The store's commit log, its change log on disk: records appended to
// segment files, one record a commit, each written with one pwrite and made
// durable with one fdatasync.
//
// Segments are named PREFIX.NNNNNNNNNNNN (PREFIX "x/salvo-log", the number
// rising) and written in that order. A record is framed as
//
//   crc32 u32  | length u32 | segment u64 | seq u64 | payload (length bytes)
//
// little-endian, the checksum (zlib's CRC-32) over everything after it. A
// record counts only in the segment whose number it carries: a segment used
// again after its records were folded keeps its old bytes, which name the
// old segment and so read as its end. A zero header ends a segment too:
// each record is written with one after it.
//
// Segments are made ahead of the writer, their blocks written (or
// allocated) and their name made durable before a record goes in, so a
// commit's fdatasync carries its own bytes only, never the file's size or
// a new extent. The writer moves to the next one when the current one has
// no room left or when the fold begins (Roll), which makes one itself if
// none is ready. Folded segments are used
// again (renamed past the newest) as long as the spares stay within a
// bound, and deleted otherwise.
//
// Reading stops at a segment's end; a record whose checksum or length is
// wrong ends it as a torn tail (the crash came while it was written) and is
// cut on open, unless a whole record follows it, in its segment or a later
// one: then the log is damaged, not torn, and opening fails rather than
// drop what follows.
//
// Threads: Open and Append on the committer; Prepare and DropThrough on
// another thread at any time; Roll and CloseCurrent under the caller's lock
// that keeps Append out; ReadBack on any thread, kept from a DropThrough of
// the segments it reads by the caller (a segment it reads is in use). The two sides share only the spares and the closed
// segments, under a lock of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace salvo::server {

struct CommitLogOptions {
  // The size of a segment; a bigger record gets a segment of its own.
  uint64_t segment_bytes = uint64_t{1} << 20;
  // How a segment's blocks are made before it is written: zeros written
  // (and synced), fallocate, or not at all (the file grows with each
  // commit, whose fdatasync then carries the size too).
  enum class Preallocate { kWrite, kFallocate, kNone };
  Preallocate preallocate = Preallocate::kWrite;
  // Spares made ahead of the writer; folded segments are kept as spares up
  // to `max_spares`.
  int min_spares = 1;
  int max_spares = 16;
};

class CommitLog {
 public:
  static constexpr size_t kHeader = 24;
  // Where a record lies: its segment and the byte its header begins at.
  struct Location {
    uint64_t segment = 0;
    uint64_t offset = 0;
  };
  struct Record {
    uint64_t segment = 0;
    uint64_t offset = 0;
    uint64_t seq = 0;
    std::string payload;
  };
  // What reading the segments found.
  struct Scan {
    std::vector<Record> records;  // in order
    struct Segment {
      uint64_t index = 0;
      std::string path;
      uint64_t size = 0;       // the file's size
      uint64_t end = 0;        // where its records end
      bool torn = false;       // bytes at `end` that are not a clean end
      uint64_t last_seq = 0;   // of its last record; 0: none
    };
    std::vector<Segment> segments;  // by index
  };

  explicit CommitLog(CommitLogOptions options = {});
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;
  ~CommitLog();

  // Reads the segments of `prefix` without changing them. Fails on a
  // damaged segment (a bad record with a whole record after it).
  static bool Read(const std::string& prefix, Scan* scan, std::string* error);

  // Reads the segments (Read), cuts torn tails, keeps empty segments of the
  // right size as spares and deletes the other empty ones. Sets *records.
  bool Open(const std::string& prefix, std::vector<Record>* records, std::string* error);

  // Makes spares until there are `min_spares` (after Open, and from the
  // other thread later). *no_space tells a disk found full.
  bool Prepare(bool* no_space, std::string* error);

  // Appends a record: `record` holds kHeader bytes, then the payload; the
  // header is filled in here. Returns once it is on disk. On failure nothing
  // of it counts: with *no_space (no room left and no segment could be made)
  // nothing was written and a later Append may try again; otherwise its
  // write or sync failed and the log takes no more records. Sets *at
  // (when given) to where the record went.
  bool Append(uint64_t seq, std::string* record, bool* no_space, std::string* error, Location* at = nullptr);

  // Reads back records this log holds: those of segment `segment` from
  // byte `begin` to byte `end` (where records begin and end), numbered
  // `first_seq` and one more each, calling `record` with each in order
  // (the byte after it, its number and its payload); a false from it stops
  // the reading and is returned (the error is its own). Fails, naming it, when the bytes there are not those records:
  // the segment was taken away (folded, and maybe used again under another
  // number), or a record there is torn, names another segment or another
  // number. Reads through a small buffer, never the whole range at once.
  using ReadBackFn = std::function<bool(uint64_t after, uint64_t seq, std::string_view payload)>;
  bool ReadBack(uint64_t segment, uint64_t begin, uint64_t end, uint64_t first_seq, const ReadBackFn& record,
                std::string* error) const;

  // The next Append goes into a new segment when the current one holds a
  // record: a spare if one is ready, else one made now. Under the caller's
  // lock that keeps Append out. On failure (no segment could be made) the
  // writer stays where it is and nothing is lost: the segment's records
  // are taken away by a later fold.
  bool Roll(std::string* error);
  // Closes the segment being written (a clean stop): every segment is closed
  // then, so DropThrough can take them all.
  void CloseCurrent();

  // Takes away the closed segments whose records are all at or below `seq`:
  // used again as spares or deleted.
  bool DropThrough(uint64_t seq, std::string* error);

  // Segment files of `prefix` on disk (tests, the bench).
  static std::vector<std::string> Files(const std::string& prefix);
  // Spares ready now.
  int spares() const;

 private:
  struct Closed {
    uint64_t index;
    std::string path;
    uint64_t last_seq;
  };
  struct Spare {
    uint64_t index;
    std::string path;
    int fd;
    uint64_t size;
  };
  std::string PathOf(uint64_t index) const;
  // Makes a spare of at least `bytes` (index taken from next_index_).
  bool MakeSpare(uint64_t bytes, Spare* spare, bool* no_space, std::string* error);
  // Moves the writer to a spare with room for `bytes`.
  bool Switch(uint64_t bytes, bool* no_space, std::string* error);
  bool SyncDir(std::string* error);

  const CommitLogOptions options_;
  std::string prefix_, dir_;

  // The committer's.
  int fd_ = -1;
  uint64_t index_ = 0, offset_ = 0, size_ = 0, last_seq_ = 0;
  bool broken_ = false;
  std::string broken_why_;

  mutable std::mutex mu_;
  uint64_t next_index_ = 1;
  std::deque<Spare> spares_;
  int making_ = 0;  // spares Prepare is making now
  std::vector<Closed> closed_;
};

}  // namespace salvo::server
