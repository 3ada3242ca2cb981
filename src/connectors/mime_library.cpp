// The GMime routines the mail importer calls, loaded with the first of them.
//
// Linked directly, GMime and the libraries it brings (GPGME, Assuan, IDN) are
// bound and started by every start of the program, which most often imports
// no mail. These forwarders stand in for the library's entry points; on the
// first call the library is loaded without its symbols in the global scope.
// GLib and GObject, which it shares with the rest of the program, are already
// loaded, so its types register in the program's one type system.
#include "support/shared_library.h"

#include <gmime/gmime.h>

#include <stdexcept>
#include <string>

namespace {

void* mime_symbol(const char* name) {
    static const support::SharedLibrary library("libgmime-3.0.so.0");
    void* symbol = library.symbol(name);
    if (!symbol) throw std::runtime_error("Mail archives cannot be read: " + library.missing(name));
    return symbol;
}

}  // namespace

// Each forwarder looks its routine up once and hands its arguments on.
#define MIME_FORWARD(ret, name, params, args)                               \
    extern "C" ret name params {                                            \
        using Fn = ret(*) params;                                           \
        static const Fn routine = reinterpret_cast<Fn>(mime_symbol(#name)); \
        return routine args;                                                \
    }

MIME_FORWARD(void, g_mime_init, (void), ())
MIME_FORWARD(GMimeContentEncoding, g_mime_content_encoding_from_string, (const char* str), (str))
MIME_FORWARD(const char*, g_mime_content_type_get_parameter,
             (GMimeContentType * content_type, const char* name), (content_type, name))
MIME_FORWARD(gboolean, g_mime_content_type_is_type,
             (GMimeContentType * content_type, const char* type, const char* subtype),
             (content_type, type, subtype))
MIME_FORWARD(GMimeContentType*, g_mime_content_type_parse, (GMimeParserOptions * options, const char* str),
             (options, str))
MIME_FORWARD(ssize_t, g_mime_data_wrapper_write_to_stream, (GMimeDataWrapper * wrapper, GMimeStream* stream),
             (wrapper, stream))
MIME_FORWARD(size_t, g_mime_encoding_flush,
             (GMimeEncoding * state, const char* inbuf, size_t inlen, char* outbuf),
             (state, inbuf, inlen, outbuf))
MIME_FORWARD(void, g_mime_encoding_init_decode, (GMimeEncoding * state, GMimeContentEncoding encoding),
             (state, encoding))
MIME_FORWARD(size_t, g_mime_encoding_outlen, (GMimeEncoding * state, size_t inlen), (state, inlen))
MIME_FORWARD(const char*, g_mime_header_get_raw_value, (GMimeHeader * header), (header))
MIME_FORWARD(GMimeHeader*, g_mime_header_list_get_header, (GMimeHeaderList * headers, const char* name),
             (headers, name))
MIME_FORWARD(int, g_mime_iconv_close, (iconv_t cd), (cd))
MIME_FORWARD(iconv_t, g_mime_iconv_open, (const char* to, const char* from), (to, from))
MIME_FORWARD(GMimeObject*, g_mime_message_get_mime_part, (GMimeMessage * message), (message))
MIME_FORWARD(GMimeMessage*, g_mime_message_part_get_message, (GMimeMessagePart * part), (part))
MIME_FORWARD(GType, g_mime_message_part_get_type, (void), ())
MIME_FORWARD(int, g_mime_multipart_get_count, (GMimeMultipart * multipart), (multipart))
MIME_FORWARD(GMimeObject*, g_mime_multipart_get_part, (GMimeMultipart * multipart, int index),
             (multipart, index))
MIME_FORWARD(GType, g_mime_multipart_get_type, (void), ())
MIME_FORWARD(GMimeContentType*, g_mime_object_get_content_type, (GMimeObject * object), (object))
MIME_FORWARD(const char*, g_mime_object_get_content_type_parameter, (GMimeObject * object, const char* name),
             (object, name))
MIME_FORWARD(GMimeHeaderList*, g_mime_object_get_header_list, (GMimeObject * object), (object))
MIME_FORWARD(GType, g_mime_object_get_type, (void), ())
MIME_FORWARD(GMimeMessage*, g_mime_parser_construct_message,
             (GMimeParser * parser, GMimeParserOptions* options), (parser, options))
MIME_FORWARD(GMimeParser*, g_mime_parser_new_with_stream, (GMimeStream * stream), (stream))
MIME_FORWARD(GMimeDataWrapper*, g_mime_part_get_content, (GMimePart * mime_part), (mime_part))
MIME_FORWARD(GType, g_mime_part_get_type, (void), ())
MIME_FORWARD(GByteArray*, g_mime_stream_mem_get_byte_array, (GMimeStreamMem * mem), (mem))
MIME_FORWARD(GType, g_mime_stream_mem_get_type, (void), ())
MIME_FORWARD(gint64, g_mime_stream_seek, (GMimeStream * stream, gint64 offset, GMimeSeekWhence whence),
             (stream, offset, whence))
MIME_FORWARD(GMimeStream*, g_mime_stream_mem_new, (void), ())
MIME_FORWARD(GMimeStream*, g_mime_stream_mem_new_with_buffer, (const char* buffer, size_t len), (buffer, len))
