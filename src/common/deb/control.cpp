#include "common/deb/control.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace velm::deb {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

ArchivePtr new_reader() {
  archive* a = archive_read_new();
  if (a == nullptr) throw Error("cannot allocate an archive reader");
  return ArchivePtr(a, &archive_read_free);
}

std::string archive_message(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

std::string read_member(archive* a) {
  std::string data;
  char buf[16384];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) throw Error(archive_message(a));
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The "control" file inside the control member, whatever its compression.
std::string control_from_tar(const std::string& member) {
  ArchivePtr a = new_reader();
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  archive_read_support_filter_zstd(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), member.data(), member.size()) != ARCHIVE_OK) {
    throw Error(archive_message(a.get()));
  }
  archive_entry* entry;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (starts_with(name, "./")) name.remove_prefix(2);
    if (name == "control" && archive_entry_filetype(entry) == AE_IFREG) {
      return read_member(a.get());
    }
  }
  if (r != ARCHIVE_EOF) throw Error(archive_message(a.get()));
  throw Error("the control member holds no control file");
}

// The outer archive of a .deb, open for its members.
ArchivePtr open_ar(const std::filesystem::path& deb) {
  ArchivePtr a = new_reader();
  archive_read_support_format_ar(a.get());
  if (archive_read_open_filename(a.get(), deb.c_str(), 16384) != ARCHIVE_OK) {
    throw Error(archive_message(a.get()));
  }
  return a;
}

// The data member as the inner archive reads it: straight from the outer one, block by block,
// so that no member is held whole in memory.
struct MemberStream {
  archive* outer;
  char block[65536];
};

la_ssize_t read_member_block(archive* /*inner*/, void* data, const void** block) {
  auto* stream = static_cast<MemberStream*>(data);
  *block = stream->block;
  return archive_read_data(stream->outer, stream->block, sizeof stream->block);
}

// A data.tar.xz decoded here instead of by libarchive's filter: liblzma's threaded decoder
// works a stream's blocks side by side, and dpkg-deb writes a block per 24 MiB or so of a large
// package (the filter decodes them one after another). As the filter: concatenated streams are
// read, padding between them is skipped, and a damaged or cut stream fails the read.
struct XzMemberStream {
  archive* outer;
  lzma_stream xz = LZMA_STREAM_INIT;
  bool input_done = false;
  bool ended = false;
  std::uint8_t in[65536];
  std::uint8_t out[262144];
  ~XzMemberStream() { lzma_end(&xz); }
};

const char* xz_error(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR:
      return "xz: cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
      return "xz: memory usage limit reached";
    case LZMA_FORMAT_ERROR:
      return "xz: not an xz stream";
    case LZMA_OPTIONS_ERROR:
      return "xz: unsupported stream options";
    case LZMA_DATA_ERROR:
      return "xz: compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "xz: compressed data is truncated";
    default:
      return "xz: decoding failed";
  }
}

// libarchive's own code for an error that is no errno value (its private ARCHIVE_ERRNO_MISC).
constexpr int kArchiveErrnoMisc = -1;

la_ssize_t read_xz_block(archive* inner, void* data, const void** block) {
  auto* s = static_cast<XzMemberStream*>(data);
  *block = s->out;
  s->xz.next_out = s->out;
  s->xz.avail_out = sizeof s->out;
  while (!s->ended && s->xz.avail_out == sizeof s->out) {
    if (s->xz.avail_in == 0 && !s->input_done) {
      const la_ssize_t n = archive_read_data(s->outer, s->in, sizeof s->in);
      if (n < 0) {
        const char* why = archive_error_string(s->outer);
        archive_set_error(inner, kArchiveErrnoMisc, "%s", why ? why : "cannot read the member");
        return ARCHIVE_FATAL;
      }
      s->input_done = n == 0;
      s->xz.next_in = s->in;
      s->xz.avail_in = static_cast<std::size_t>(n);
    }
    const lzma_ret r = lzma_code(&s->xz, s->input_done ? LZMA_FINISH : LZMA_RUN);
    if (r == LZMA_STREAM_END) {
      s->ended = true;
    } else if (r != LZMA_OK) {
      archive_set_error(inner, kArchiveErrnoMisc, "%s", xz_error(r));
      return ARCHIVE_FATAL;
    }
  }
  return static_cast<la_ssize_t>(sizeof s->out - s->xz.avail_out);
}

std::unique_ptr<XzMemberStream> open_xz(archive* outer, unsigned threads) {
  auto stream = std::make_unique<XzMemberStream>();
  stream->outer = outer;
  lzma_mt mt{};
  mt.flags = LZMA_CONCATENATED;
  mt.threads = std::max(threads, 1u);
  // liblzma's own advice: a quarter of the memory for the blocks decoded ahead; past that, fewer
  // threads. No stream is refused for the memory it needs, as libarchive's filter refuses none.
  mt.memlimit_threading = std::max<std::uint64_t>(lzma_physmem() / 4, 64u << 20);
  mt.memlimit_stop = UINT64_MAX;
  const lzma_ret r = lzma_stream_decoder_mt(&stream->xz, &mt);
  if (r != LZMA_OK) throw Error(xz_error(r));
  return stream;
}

std::vector<std::string> paths_of_member(archive* outer, bool xz, unsigned threads) {
  ArchivePtr a = new_reader();
  std::unique_ptr<MemberStream> plain;
  std::unique_ptr<XzMemberStream> decoded;
  if (xz) {
    decoded = open_xz(outer, threads);
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_zstd(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_lzma(a.get());
    plain = std::make_unique<MemberStream>();
    plain->outer = outer;
  }
  archive_read_support_format_tar(a.get());
  // A failure of the outer archive (a truncated member) says more than the inner one's.
  auto failed = [&](archive* inner) {
    const char* why = archive_error_string(outer);
    return Error(why != nullptr ? why : archive_message(inner));
  };
  const int opened =
      xz ? archive_read_open(a.get(), decoded.get(), nullptr, read_xz_block, nullptr)
         : archive_read_open(a.get(), plain.get(), nullptr, read_member_block, nullptr);
  if (opened != ARCHIVE_OK) throw failed(a.get());
  std::vector<std::string> paths;
  archive_entry* entry;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(entry);
    paths.emplace_back(name != nullptr ? name : "");
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) throw failed(a.get());
  }
  if (r != ARCHIVE_EOF) throw failed(a.get());
  // The tar archive may end before its member does: the rest is read too, so that a file cut
  // short anywhere in its last member is refused.
  std::uint8_t rest[65536];
  la_ssize_t n;
  while ((n = archive_read_data(outer, rest, sizeof rest)) > 0) {
  }
  if (n < 0) throw Error(archive_message(outer));
  return paths;
}

}  // namespace

Control Control::read(const std::filesystem::path& deb) {
  ArchivePtr a = open_ar(deb);
  archive_entry* entry;
  int r;
  bool first = true;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (first) {
      // dpkg reads only format 2.x, announced by the first member.
      if (name != "debian-binary" || !starts_with(read_member(a.get()), "2.")) {
        throw Error("not a Debian binary package");
      }
      first = false;
      continue;
    }
    if (name == "control.tar" || name == "control.tar.gz" || name == "control.tar.xz" ||
        name == "control.tar.zst") {
      return parse(control_from_tar(read_member(a.get())));
    }
    if (starts_with(name, "control.tar")) {
      throw Error("unsupported control member '" + std::string(name) + "'");
    }
    if (starts_with(name, "data.tar")) break;  // the control member must come first
  }
  if (r != ARCHIVE_OK && r != ARCHIVE_EOF) throw Error(archive_message(a.get()));
  if (first) throw Error("not a Debian binary package");
  throw Error("no control member");
}

std::optional<std::string> field(const std::filesystem::path& deb, std::string_view name) {
  return Control::read(deb).field(name);
}

std::vector<std::string> data_paths(const std::filesystem::path& deb, unsigned threads) {
  ArchivePtr a = open_ar(deb);
  archive_entry* entry;
  int r;
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const std::string_view name =
        archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (name == "data.tar" || name == "data.tar.gz" || name == "data.tar.xz" ||
        name == "data.tar.zst" || name == "data.tar.bz2" || name == "data.tar.lzma") {
      return paths_of_member(a.get(), name == "data.tar.xz", threads);
    }
    if (starts_with(name, "data.tar")) {
      throw Error("unsupported data member '" + std::string(name) + "'");
    }
  }
  if (r != ARCHIVE_EOF) throw Error(archive_message(a.get()));
  throw Error("no data member");
}

}  // namespace velm::deb
