// Printing one value as its type says.
#include <cstdio>

#include "checkrun/checkrun.h"

namespace {

// Control characters are escaped so that a failure stays on one line. Bytes from 0x80 up print as
// themselves, so UTF-8 text reads as text.
void print_string(FILE* out, const char* s) {
  if (!s) {
    std::fputs("(null)", out);
    return;
  }
  std::fputc('"', out);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    switch (*p) {
      case '\n': std::fputs("\\n", out); break;
      case '\r': std::fputs("\\r", out); break;
      case '\t': std::fputs("\\t", out); break;
      case '\f': std::fputs("\\f", out); break;
      default:
        if (*p < 0x20)
          std::fprintf(out, "\\0x%02X", *p);
        else
          std::fputc(*p, out);
    }
  }
  std::fputc('"', out);
}

}  // namespace

extern "C" void tt_output_val(FILE* out, const tt_value* v) {
  if (!v) {
    std::fputs("???", out);
    return;
  }
  switch (v->type) {
    case TT_TYPE_INT: std::fprintf(out, "%d", v->value.i); break;
    case TT_TYPE_UINT: std::fprintf(out, "%u", v->value.u); break;
    case TT_TYPE_LLONG: std::fprintf(out, "%lld", v->value.ll); break;
    case TT_TYPE_ULLONG: std::fprintf(out, "%llu", v->value.ull); break;
    case TT_TYPE_DOUBLE: std::fprintf(out, "%f", v->value.d); break;
    case TT_TYPE_STRING: print_string(out, v->value.str); break;
    case TT_TYPE_POINTER: std::fprintf(out, "%p", v->value.ptr); break;
    default: std::fputs("???", out);
  }
}
