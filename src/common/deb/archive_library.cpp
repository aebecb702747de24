// libarchive is opened when a .deb is first read, not linked: with what it pulls in (libxml2,
// the ICU libraries, nettle, acl and the compressors) it doubled the start of every velm process,
// `velm run` included, which reads no package. Each function control.cpp calls passes the call on
// to the library's; a function used for the first time needs its line below.
#include <archive.h>
#include <archive_entry.h>

#include "common/deb/control.h"
#include "common/loader/shared_library.h"

namespace velm::deb {
namespace {

loader::SharedLibrary& library() {
  static loader::SharedLibrary lib(VELM_LIBARCHIVE_SONAME);
  return lib;
}

[[noreturn]] void load_failed(const loader::LoadError& e) { throw Error(e.what()); }

}  // namespace
}  // namespace velm::deb

#define VELM_ARCHIVE_FORWARD(ret, name, params, args) \
  VELM_LOADER_FORWARD(::velm::deb::library(), ::velm::deb::load_failed, ret, name, params, args)

// clang-format off
VELM_ARCHIVE_FORWARD(const char*, archive_entry_pathname, (struct archive_entry* e), (e))
VELM_ARCHIVE_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry* e), (e))
VELM_ARCHIVE_FORWARD(const char*, archive_error_string, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(la_ssize_t, archive_read_data, (struct archive* a, void* buf, size_t size), (a, buf, size))
VELM_ARCHIVE_FORWARD(int, archive_read_free, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(struct archive*, archive_read_new, (void), ())
VELM_ARCHIVE_FORWARD(int, archive_read_data_skip, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(int, archive_read_next_header, (struct archive* a, struct archive_entry** e), (a, e))
VELM_ARCHIVE_FORWARD(int, archive_read_open, (struct archive* a, void* data, archive_open_callback* open, archive_read_callback* read, archive_close_callback* close), (a, data, open, read, close))
VELM_ARCHIVE_FORWARD(int, archive_read_open_filename, (struct archive* a, const char* name, size_t block), (a, name, block))
VELM_ARCHIVE_FORWARD(int, archive_read_open_memory, (struct archive* a, const void* buf, size_t size), (a, buf, size))
VELM_ARCHIVE_FORWARD(int, archive_read_support_filter_bzip2, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(int, archive_read_support_filter_gzip, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(int, archive_read_support_filter_lzma, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(int, archive_read_support_filter_xz, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(int, archive_read_support_filter_zstd, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(int, archive_read_support_format_ar, (struct archive* a), (a))
VELM_ARCHIVE_FORWARD(int, archive_read_support_format_tar, (struct archive* a), (a))
// clang-format on
