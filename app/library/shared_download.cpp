/*
 * Downloads textbooks into the local cache and serves byte ranges of them, also while the download
 * runs. cache_textbook probes the size, creates a part file of full length, publishes a record
 * under the URL without its query, and fills the file run by run. fetch_range looks that record
 * up, waits for chunks in flight, fetches missing ones into the same part file, or goes straight
 * to the network when there is no record. The have and in_flight flags and the final path are
 * shared between the two under the record's state lock. textbook_cached checks a stored copy
 * against the remote size and etag.
 */
#include "app/library/shared_download.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core/decimal.h"
#include "app/core/paths.h"
#include "app/db/local_db.h"
#include "app/library/downloads.h"
#include "app/library/file_names.h"
#include "app/library/transfer.h"
#include "pdf/base/hex.h"

namespace orvanta::library {
namespace fs = std::filesystem;
namespace {

constexpr long kProbeTimeout = 10;
constexpr long kRunTimeout = 300;
constexpr long kDirectTimeout = 120;
// The total time fetch_range waits for chunks another thread is fetching before it fetches them
// itself.
constexpr auto kWaitForInFlight = std::chrono::seconds(60);
constexpr auto kPollGap = std::chrono::milliseconds(15);

bool visible_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

std::string trim_ws(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && ws(s[b])) ++b;
  return s.substr(b);
}

// Stops at the maximum instead of wrapping, so a huge start or length cannot turn into a small
// end.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The reply layout: the total size in 8 bytes, lowest byte first, then the data. A total of 258
// starts with 02 01 and six zero bytes.
Bytes with_total(std::uint64_t total, const std::string& data) {
  Bytes out(8 + data.size());
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total >> (8 * i));
  std::copy(data.begin(), data.end(), out.begin() + 8);
  return out;
}

// Null when the lock fails, when no map exists yet, or when the URL is unknown; fetch_range treats
// all three alike and fetches directly. The shared pointer keeps the record alive even if it is
// forgotten meanwhile.
std::shared_ptr<TextbookDownload> find_shared(const std::string& url) {
  auto g = shared_downloads().lock();
  if (!g || !**g) return nullptr;
  auto it = (**g)->find(download_key(url));
  return it == (**g)->end() ? nullptr : it->second;
}

}  // namespace

PoisonMutex<std::optional<SharedDownloadMap>>& shared_downloads() {
  static PoisonMutex<std::optional<SharedDownloadMap>> m(kPoisonText);
  return m;
}

// Links that differ only in their query name the same download: "b.pdf?x=1" and "b.pdf?x=2" both
// give "b.pdf". Without a '?' the whole URL is the key.
std::string download_key(const std::string& url) { return url.substr(0, url.find('?')); }

// Hashes the URL without its query and keeps the first 12 bytes of the digest, which gives a file
// name of 24 hex digits.
std::string textbook_key(const std::string& url) {
  std::string base = download_key(url);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(base.data()), base.size(), digest);
  return folaria::base::hex_encode({digest, 12});
}

Result<TextbookPaths> textbook_paths(const std::string& url) {
  std::string key = textbook_key(url);
  auto dir = files_dir();
  if (!dir) return Err(dir.take_error());
  fs::path folder = *dir / "textbooks";
  return TextbookPaths{folder / (key + ".pdf"), folder / (key + ".json")};
}

// Takes what follows the last slash, so "bytes 0-0/1234" gives 1234.
std::optional<std::uint64_t> parse_content_range_total(const std::string& value) {
  if (!visible_ascii(value)) return std::nullopt;
  auto slash = value.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return parse_decimal_u64(trim_ws(value.substr(slash + 1)));
}

// Has three outcomes: an error when the request fails, an empty optional when the status is
// neither 200 nor 206 or no total is given, and otherwise the size with its etag. Asking for one
// byte is enough, because a 206 names the full size in its content-range.
Result<std::optional<RemoteSize>> probe_remote_size(const std::string& url) {
  struct HeadOnly final : BodySink {
    // Stops at the headers; a server that ignores the range would otherwise send the whole file.
    Result<HeadAction> on_head(const HttpHead&) override { return HeadAction::Stop; }
    Status on_data(const char*, std::size_t) override { return {}; }
  } sink;
  GetOptions opt{url, {{"Range", "bytes=0-0"}}, kProbeTimeout};
  auto head = http_get(opt, sink);
  if (!head) return Err(head.take_error());
  std::optional<std::uint64_t> total;
  if (head->status == 200) {
    total = head->content_length;
  } else if (head->status == 206) {
    if (auto cr = head->header("content-range")) total = parse_content_range_total(*cr);
  } else {
    return std::optional<RemoteSize>{};
  }
  std::string etag;
  // An etag that is not plain visible text is dropped. An empty one counts as unknown, and
  // textbook_cached then compares sizes alone.
  if (auto e = head->header("etag"); e && !e->empty() && visible_ascii(*e)) etag = *e;
  if (!total) return std::optional<RemoteSize>{};
  return std::optional<RemoteSize>(RemoteSize{*total, etag});
}

// Both ends are inclusive: 0 to 99 wants 100 bytes. The caller must pass last no smaller than
// first. The result has exactly the wanted length, or it is an error.
Result<std::string> fetch_byte_range(const std::string& url, std::uint64_t first,
                                     std::uint64_t last) {
  struct RangeSink final : BodySink {
    std::uint64_t want;
    std::string data;
    explicit RangeSink(std::uint64_t w) : want(w) {}
    Result<HeadAction> on_head(const HttpHead& h) override {
      // Even a 200 is refused, as its body would start at byte 0 and not at first.
      if (h.status != 206) return Err(fmt::format("range fetch failed ({})", h.status));
      data.reserve(static_cast<std::size_t>(want));
      return HeadAction::Read;
    }
    Status on_data(const char* d, std::size_t n) override {
      // Refuses a reply that is too long as soon as it overruns; one that is too short is caught
      // after the transfer.
      if (data.size() + n > want) return Err("short range reply");
      data.append(d, n);
      return {};
    }
  } sink(last - first + 1);
  GetOptions opt{url, {{"Range", fmt::format("bytes={}-{}", first, last)}}, kRunTimeout};
  auto head = http_get(opt, sink);
  if (!head) return Err(head.take_error());
  if (sink.data.size() != sink.want) return Err("short range reply");
  return std::move(sink.data);
}

Status write_at_offset(const fs::path& path, std::uint64_t offset, std::string_view bytes) {
  // Neither creates nor truncates the file, so it must exist already, and bytes outside the
  // written range stay as they are. That lets the download and fetch_range fill different parts of
  // one file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return Err(os_error_text(e));
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) {
      ::close(fd);
      return Err(os_error_text(EIO));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Err(os_error_text(errno));
  return {};
}

Result<std::string> read_file_range(const fs::path& path, std::uint64_t offset,
                                    std::uint64_t count) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  std::string out;
  out.resize(static_cast<std::size_t>(count));
  std::size_t got = 0;
  int e = read_all_at_fd(fd, out.data(), out.size(), offset, got);
  ::close(fd);
  if (e) return Err(os_error_text(e));
  // Cut to the bytes really read, so the result can be shorter than count without being an error.
  out.resize(got);
  return out;
}

// Only the map entry goes; a thread that already holds the record can go on using it.
void forget_shared_download(const std::string& url) {
  auto g = shared_downloads().lock();
  if (!g || !**g) return;
  (**g)->erase(download_key(url));
}

Result<std::string> cache_textbook(const std::string& course_id, const std::string& url) {
  auto paths = textbook_paths(url);
  if (!paths) return Err(paths.take_error());
  const fs::path& pdf = paths->pdf;
  auto lock = download_lock(pdf.string());
  // One download per target file at a time. A second caller waits here and then finds both files
  // below, without any network traffic.
  std::lock_guard held(*lock);

  std::error_code ec;
  // The meta file is written last, so a PDF without it is not taken as finished and is downloaded
  // again.
  if (fs::exists(pdf, ec) && fs::exists(paths->meta, ec)) return pdf.string();
  if (!pdf.has_parent_path()) return Err("no folder");
  OV_TRY(make_dirs(pdf.parent_path()));

  auto probe = probe_remote_size(url);
  if (!probe) return Err(probe.take_error());
  if (!*probe) return Err("the textbook link was refused");
  const std::uint64_t total = (*probe)->total;
  const std::string etag = (*probe)->etag;
  const std::optional<std::string> key = "textbook:" + course_id;

  fs::path part = part_path_for(pdf);
  {
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Err(os_error_text(errno));
    // Gives the file its full length at once so that chunks can be written at their own offsets.
    // Its size therefore says nothing about progress; only the have flags do.
    if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
      int e = errno;
      ::close(fd);
      return Err(os_error_text(e));
    }
    ::close(fd);
  }
  // Published only now that the part file exists, because fetch_range discards a record whose file
  // is missing.
  auto record = std::make_shared<TextbookDownload>(url, part, total);
  {
    auto g = shared_downloads().lock();
    if (!g) return Err(g.take_error());
    if (!**g) **g = SharedDownloadMap{};
    (**g)->insert_or_assign(download_key(url), record);
  }

  // Takes the record out of the map before removing the file, so that later readers go directly to
  // the network.
  auto fail = [&](std::string text) -> Result<std::string> {
    forget_shared_download(url);
    ::unlink(part.c_str());
    return Err(std::move(text));
  };

  const std::size_t n = TextbookDownload::chunk_count(total);
  auto last_progress = std::chrono::steady_clock::now();
  std::size_t cursor = 0;
  while (n > 0) {
    std::size_t start = n, end = n, completed = 0;
    {
      auto st = record->state.lock();
      if (!st) return fail(st.take_error());
      // Picks the next run: from the first chunk at or after cursor that is not held, up to
      // kRunChunks long, and cut short at a chunk that fetch_range has already filled. With chunks
      // 0, 1 and 4 of 6 held and a run limit of at least 2, the runs are 2 to 3 and then 5.
      start = cursor;
      while (start < n && (*st)->have[start]) ++start;
      for (bool h : (*st)->have) completed += h ? 1 : 0;
      end = std::min<std::size_t>(start + kRunChunks, n);
      for (std::size_t i = start + 1; i < end; ++i) {
        if ((*st)->have[i]) {
          end = i;
          break;
        }
      }
      if (start >= n) end = n;
      cursor = end;
      // Tells fetch_range to wait for these chunks instead of requesting them too.
      for (std::size_t i = start; i < end; ++i) (*st)->in_flight[i] = true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now - last_progress >= std::chrono::milliseconds(100)) {
      // The last chunk may be shorter than kChunkSize, so the product is capped at total.
      emit_download_progress(key, total, std::min<std::uint64_t>(completed * kChunkSize, total));
      last_progress = now;
    }
    if (start == n) break;
    std::uint64_t first = start * kChunkSize;
    // The range end is inclusive and the last chunk stops at the end of the file, hence the cap
    // and the minus one.
    std::uint64_t last = std::min<std::uint64_t>(end * kChunkSize, total) - 1;
    auto bytes = fetch_byte_range(record->url, first, last);
    Status wrote;
    if (bytes) wrote = write_at_offset(part, first, *bytes);
    {
      auto st = record->state.lock();
      if (!st) return fail(st.take_error());
      // Runs on failure too, so that waiting readers are not held by a chunk nobody is fetching.
      // The have flag is set only after the bytes are in the file, since readers rely on it to
      // read them from there.
      for (std::size_t i = start; i < end; ++i) {
        (*st)->in_flight[i] = false;
        if (bytes && wrote) (*st)->have[i] = true;
      }
    }
    if (!bytes) return fail(bytes.take_error());
    if (!wrote) return fail(wrote.take_error());
  }
  int rename_error = 0;
  {
    auto st = record->state.lock();
    if (!st) return fail(st.take_error());
    // The rename and final_path change under one lock, so whoever picks a path under it sees a
    // name that matches the file.
    if (::rename(part.c_str(), pdf.c_str()) != 0) {
      rename_error = errno;
    } else {
      (*st)->final_path = pdf;
      emit_download_progress(key, total, total);
    }
  }
  if (rename_error) return fail(os_error_text(rename_error));
  auto size = fs::file_size(pdf, ec);
  if (ec) return Err(os_error_text(ec));
  // Written last, as the sign that the download is complete. The etag goes through Json so that
  // quotes in it are escaped.
  std::string meta_text =
      "{\"etag\":" + Json(etag).dump() + ",\"size\":" + std::to_string(size) + "}";
  if (auto w = write_file_atomic(paths->meta, meta_text); !w) return Err(w.take_error());
  return pdf.string();
}

// An empty result means there is no usable copy: the meta file is missing or malformed, the PDF is
// gone, or the remote file has changed.
Result<std::optional<std::string>> textbook_cached(const std::string& url) {
  auto paths = textbook_paths(url);
  if (!paths) return Err(paths.take_error());
  auto text = read_file(paths->meta);
  if (!text) return std::optional<std::string>{};
  Json meta = Json::parse(*text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return std::optional<std::string>{};
  auto size_it = meta.find("size");
  auto etag_it = meta.find("etag");
  if (size_it == meta.end() || !size_it->is_number_unsigned() || etag_it == meta.end() ||
      !etag_it->is_string())
    return std::optional<std::string>{};
  std::error_code ec;
  if (!fs::exists(paths->pdf, ec)) return std::optional<std::string>{};
  const std::uint64_t stored_size = size_it->get<std::uint64_t>();
  const std::string stored_etag = etag_it->get<std::string>();

  auto probe = probe_remote_size(url);
  // When the service cannot be reached or refuses the link, the local copy is returned unchecked,
  // so reading works offline.
  if (!probe || !*probe) return std::optional<std::string>(paths->pdf.string());
  const RemoteSize& remote = **probe;
  auto on_disk = fs::file_size(paths->pdf, ec);
  // The size on disk, the size noted in the meta file and the remote size must all agree; the
  // etags count only when both are known.
  bool valid = !ec && on_disk == remote.total && stored_size == remote.total &&
               (stored_etag.empty() || remote.etag.empty() || stored_etag == remote.etag);
  if (valid) return std::optional<std::string>(paths->pdf.string());
  fs::remove(paths->pdf, ec);
  fs::remove(paths->meta, ec);
  // A record left behind would point at the PDF just removed.
  forget_shared_download(url);
  return std::optional<std::string>{};
}

namespace {

Result<Bytes> direct_fetch(const std::string& url, std::uint64_t start, std::uint64_t len) {
  struct DirectSink final : BodySink {
    std::uint64_t start, len;
    std::uint64_t total = 0, skip = 0, want = 0;
    std::string data;
    DirectSink(std::uint64_t s, std::uint64_t l) : start(s), len(l) {}
    Result<HeadAction> on_head(const HttpHead& h) override {
      if (h.status == 200) {
        if (!h.content_length) return Err("reply without a size");
        total = *h.content_length;
        // A 200 means the range was ignored and the body starts at byte 0, so the first start
        // bytes have to be thrown away.
        skip = start;
      } else if (h.status == 206) {
        auto cr = h.header("content-range");
        std::optional<std::uint64_t> t;
        if (cr) t = parse_content_range_total(*cr);
        if (!t) return Err("range reply without a total size");
        total = *t;
      } else {
        return Err(fmt::format("fetch failed ({})", h.status));
      }
      // Cuts the request at the end of the file and at kRangeCap, and gives 0 for a start at or
      // past the end. With a total of 100, start 90 and len 50 want 10 bytes, if the cap allows.
      want = start >= total ? 0 : std::min({total - start, len, kRangeCap});
      data.reserve(static_cast<std::size_t>(want));
      return want == 0 && skip == 0 ? HeadAction::Stop : HeadAction::Read;
    }
    Status on_data(const char* d, std::size_t n) override {
      if (skip > 0) {
        std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
        skip -= drop;
        d += drop;
        n -= drop;
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, want - data.size()));
      data.append(d, take);
      return {};
    }
    // Marks the point after which the rest of the body is of no use, which matters for a 200 that
    // runs on to the end of the file.
    bool satisfied() const override { return skip == 0 && data.size() >= want; }
  } sink(start, len);
  // A length of 0 still asks for one byte, because a range may not end before it starts: start 5
  // gives 5-5. The data stays empty, but the total is learned.
  std::uint64_t last = sat_add(start, std::max<std::uint64_t>(len, 1)) - 1;
  GetOptions opt{url, {{"Range", fmt::format("bytes={}-{}", start, last)}}, kDirectTimeout};
  auto head = http_get(opt, sink);
  if (!head) return Err(head.take_error());
  return with_total(sink.total, sink.data);
}

}  // namespace

Result<Bytes> fetch_range(const std::string& url, std::uint64_t start, std::uint64_t len) {
  const std::uint64_t cap = std::min(len, kRangeCap);
  auto record = find_shared(url);
  if (record) {
    bool usable = false;
    {
      auto st = record->state.lock();
      if (st) {
        fs::path file = (*st)->final_path ? *(*st)->final_path : record->part_path;
        std::error_code ec;
        usable = fs::exists(file, ec);
      }
    }
    // The file has been removed or the state lock failed, so the record is dropped and the request
    // goes to the network.
    if (!usable) {
      forget_shared_download(url);
      record.reset();
    }
  }
  if (!record) return direct_fetch(url, start, len);

  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t want = std::max<std::uint64_t>(cap, 1);
  const std::uint64_t total = record->total;
  const std::uint64_t a = std::min(start, total);
  // At least a + 1, so that e - 1 below is never smaller than a, even for a start at the end of
  // the file.
  const std::uint64_t e = std::max(std::min(sat_add(a, want), total), a + 1);
  const std::size_t chunks = TextbookDownload::chunk_count(total);
  std::vector<std::size_t> missing;
  std::optional<fs::path> final_path;
  while (true) {
    bool waiting = false;
    {
      auto st = record->state.lock();
      if (!st) return Err(st.take_error());
      missing.clear();
      if (chunks > 0) {
        std::size_t lo = static_cast<std::size_t>(a / kChunkSize);
        // Capped at the last chunk, because for a start at the end of the file e - 1 equals total,
        // which can fall one chunk too far.
        std::size_t hi = std::min(static_cast<std::size_t>((e - 1) / kChunkSize), chunks - 1);
        for (std::size_t i = lo; i <= hi; ++i) {
          if (!(*st)->have[i]) {
            missing.push_back(i);
            if ((*st)->in_flight[i]) waiting = true;
          }
        }
      }
      // Waiting ends when no missing chunk is in flight, when the download has finished, or after
      // kWaitForInFlight; the last case goes on to fetch the chunks here.
      waiting = waiting && !(*st)->final_path &&
                std::chrono::steady_clock::now() - began < kWaitForInFlight;
      if (!waiting) final_path = (*st)->final_path;
    }
    if (!waiting) break;
    std::this_thread::sleep_for(kPollGap);
  }
  // May be 0 for an empty request or a start at the end; the reply then carries only the total.
  const std::uint64_t count = std::min(total - a, cap);
  if (final_path) {
    auto data = read_file_range(*final_path, a, count);
    if (!data) return Err(data.take_error());
    return with_total(total, *data);
  }
  if (!missing.empty()) {
    // One request covers everything from the first to the last missing chunk, held ones in between
    // included: with 3 and 5 missing it fetches 3 to 5.
    std::uint64_t first = missing.front() * kChunkSize;
    std::uint64_t end = std::min<std::uint64_t>(missing.back() * kChunkSize + kChunkSize, total);
    auto bytes = fetch_byte_range(record->url, first, end - 1);
    if (!bytes) return Err(bytes.take_error());
    OV_TRY(write_at_offset(record->part_path, first, *bytes));
    {
      auto st = record->state.lock();
      if (st) {
        for (std::size_t i = missing.front(); i <= missing.back(); ++i) (*st)->have[i] = true;
      }
    }
    // When the fetched span covers the whole request, it is answered from memory. Otherwise some
    // chunks at an edge were already held, and the full range is read from the file below.
    if (a >= first && a + count <= end) {
      return with_total(total, bytes->substr(static_cast<std::size_t>(a - first),
                                             static_cast<std::size_t>(count)));
    }
  }
  fs::path path;
  {
    auto st = record->state.lock();
    if (!st) return Err(st.take_error());
    // Chosen anew, because the download may have finished and renamed the file during the fetch.
    path = (*st)->final_path ? *(*st)->final_path : record->part_path;
  }
  auto data = read_file_range(path, a, count);
  if (!data) return Err(data.take_error());
  return with_total(total, *data);
}

}  // namespace orvanta::library
