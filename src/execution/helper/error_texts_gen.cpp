// Writes the C library's descriptions of the error numbers as a header for the command helper,
// which has no C library to ask: one string of NUL-ended texts and their offsets. Run at build
// time; the texts are those the C library's strerror gives in the C locale (an empty one where it
// has none, which the helper words as strerror does, "Unknown error N").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main() {
  int count = 0;
  for (int e = 0; e < 4096; ++e) {
    if (::strerrordesc_np(e) != nullptr) count = e + 1;
  }
  std::string texts;
  std::vector<std::size_t> offsets;
  for (int e = 0; e < count; ++e) {
    const char* text = ::strerrordesc_np(e);
    offsets.push_back(texts.size());
    texts += text != nullptr ? text : "";
    texts += '\0';
  }
  std::printf("// Generated at build time by error_texts_gen.cpp: do not edit.\n#pragma once\n\n");
  std::printf("namespace execution::helper {\n\ninline constexpr int kErrorTextCount = %d;\n", count);
  std::printf("inline constexpr char kErrorTexts[] =\n");
  for (std::size_t at = 0; at < texts.size();) {
    std::size_t end = texts.find('\0', at);
    std::printf("    \"");
    for (std::size_t i = at; i < end; ++i) {
      const char c = texts[i];
      if (c == '"' || c == '\\') std::printf("\\%c", c);
      else if (c >= 0x20 && c < 0x7f) std::printf("%c", c);
      else std::printf("\\%03o", static_cast<unsigned char>(c));
    }
    std::printf("\\0\"\n");
    at = end + 1;
  }
  std::printf("    ;\ninline constexpr unsigned short kErrorTextAt[] = {");
  for (std::size_t i = 0; i < offsets.size(); ++i) std::printf("%s%zu,", i % 12 == 0 ? "\n    " : " ", offsets[i]);
  std::printf("\n};\n\n}  // namespace execution::helper\n");
  return std::ferror(stdout) ? 1 : 0;
}
