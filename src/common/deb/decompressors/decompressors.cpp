// libarchive is linked in, without what its shared library pulls in at load (libxml2, the ICU
// libraries, nettle, acl and lz4: tens of milliseconds on a cold page cache, before every
// install); `velm run`, which reads no package, maps none of it. The decompressors its filters
// call are opened on their first use, by the sonames they were built against, through the
// functions below, which the headers declare under the libraries' own names.
//
// These are called from inside libarchive, which is C: nothing may be thrown through it. A
// library that cannot be loaded makes its first call fail the way the library itself reports a
// failure, and libarchive reports that as the archive's error.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "common/loader/shared_library.h"

namespace velm::deb {
namespace {

// Constant-initialised: no order of static construction to mind.
constinit loader::SharedLibrary zlib(VELM_ZLIB_SONAME);
constinit loader::SharedLibrary lzma(VELM_LZMA_SONAME);
constinit loader::SharedLibrary zstd(VELM_ZSTD_SONAME);
constinit loader::SharedLibrary bzip2(VELM_BZIP2_SONAME);

}  // namespace
}  // namespace velm::deb

// `failed`: what the call gives when the library or the function cannot be had.
#define VELM_DECOMPRESSOR_FORWARD(library, ret, name, params, args, failed) \
  VELM_LOADER_FORWARD_OR(library, failed, , ret, name, params, args)
// liblzma declares its functions as throwing nothing.
#define VELM_LZMA_FORWARD(ret, name, params, args, failed) \
  VELM_LOADER_FORWARD_OR(lzma, failed, lzma_nothrow, ret, name, params, args)

// liblzma's functions carry warn_unused_result, which a function's type cannot keep.
#pragma GCC diagnostic ignored "-Wignored-attributes"

using velm::deb::bzip2;
using velm::deb::lzma;
using velm::deb::zlib;
using velm::deb::zstd;

// clang-format off
VELM_DECOMPRESSOR_FORWARD(zlib, int, inflateInit2_, (z_streamp s, int bits, const char* version, int size), (s, bits, version, size), Z_VERSION_ERROR)
VELM_DECOMPRESSOR_FORWARD(zlib, int, inflate, (z_streamp s, int flush), (s, flush), Z_STREAM_ERROR)
VELM_DECOMPRESSOR_FORWARD(zlib, int, inflateEnd, (z_streamp s), (s), Z_STREAM_ERROR)
VELM_DECOMPRESSOR_FORWARD(zlib, uLong, crc32, (uLong crc, const Bytef* buf, uInt len), (crc, buf, len), 0)

VELM_LZMA_FORWARD(lzma_ret, lzma_stream_decoder, (lzma_stream* s, uint64_t memlimit, uint32_t flags), (s, memlimit, flags), LZMA_MEM_ERROR)
VELM_LZMA_FORWARD(lzma_ret, lzma_stream_decoder_mt, (lzma_stream* s, const lzma_mt* options), (s, options), LZMA_MEM_ERROR)
VELM_LZMA_FORWARD(uint64_t, lzma_physmem, (void), (), 0)
VELM_LZMA_FORWARD(lzma_ret, lzma_alone_decoder, (lzma_stream* s, uint64_t memlimit), (s, memlimit), LZMA_MEM_ERROR)
VELM_LZMA_FORWARD(lzma_ret, lzma_raw_decoder, (lzma_stream* s, const lzma_filter* filters), (s, filters), LZMA_MEM_ERROR)
VELM_LZMA_FORWARD(lzma_ret, lzma_properties_decode, (lzma_filter* filter, const lzma_allocator* allocator, const uint8_t* props, size_t size), (filter, allocator, props, size), LZMA_MEM_ERROR)
VELM_LZMA_FORWARD(lzma_ret, lzma_code, (lzma_stream* s, lzma_action action), (s, action), LZMA_PROG_ERROR)
VELM_LZMA_FORWARD(void, lzma_end, (lzma_stream* s), (s), )
VELM_LZMA_FORWARD(uint32_t, lzma_crc32, (const uint8_t* buf, size_t size, uint32_t crc), (buf, size, crc), 0)

VELM_DECOMPRESSOR_FORWARD(zstd, size_t, ZSTD_DStreamOutSize, (void), (), ZSTD_BLOCKSIZE_MAX)
VELM_DECOMPRESSOR_FORWARD(zstd, ZSTD_DStream*, ZSTD_createDStream, (void), (), nullptr)
VELM_DECOMPRESSOR_FORWARD(zstd, size_t, ZSTD_initDStream, (ZSTD_DStream* s), (s), static_cast<size_t>(-1))
VELM_DECOMPRESSOR_FORWARD(zstd, size_t, ZSTD_decompressStream, (ZSTD_DStream* s, ZSTD_outBuffer* out, ZSTD_inBuffer* in), (s, out, in), static_cast<size_t>(-1))
VELM_DECOMPRESSOR_FORWARD(zstd, size_t, ZSTD_freeDStream, (ZSTD_DStream* s), (s), 0)
VELM_DECOMPRESSOR_FORWARD(zstd, unsigned, ZSTD_isError, (size_t code), (code), code == static_cast<size_t>(-1))
VELM_DECOMPRESSOR_FORWARD(zstd, const char*, ZSTD_getErrorName, (size_t code), (code), "cannot load " VELM_ZSTD_SONAME)

VELM_DECOMPRESSOR_FORWARD(bzip2, int, BZ2_bzDecompressInit, (bz_stream* s, int verbosity, int small), (s, verbosity, small), BZ_CONFIG_ERROR)
VELM_DECOMPRESSOR_FORWARD(bzip2, int, BZ2_bzDecompress, (bz_stream* s), (s), BZ_PARAM_ERROR)
VELM_DECOMPRESSOR_FORWARD(bzip2, int, BZ2_bzDecompressEnd, (bz_stream* s), (s), BZ_PARAM_ERROR)
// clang-format on
