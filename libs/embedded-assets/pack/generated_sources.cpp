/*
 * Builds, as strings, the C++ table, the assembler file and the depfile; nothing here touches the
 * disk. Table and assembly meet only at link time through the symbol `<prefix>_blob`, so both need
 * the same prefix. It is pasted in without escaping and must have passed is_valid_prefix. Rows
 * come out in the order given, so sorting is up to the caller.
 */
#include "generated_sources.h"

#include "vorlix/text/ascii.h"

namespace vorlix::embedded_assets::pack {
namespace {

// A C++ string_view of the exact bytes: octal escapes are never continued by a following digit
// beyond three, unlike hex ones.
std::string view_literal(const std::string& bytes) {
  // The length is written out beside the literal, so a zero byte inside the data does not cut the
  // view short.
  std::string out = "std::string_view{\"";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
    } else {
      // Three octal digits cover a byte: a newline, 10, gives 0, 1 and 2, written \012, and 0xC3
      // gives \303.
      static constexpr char kOctal[] = "01234567";
      out += {'\\', kOctal[(b >> 6) & 7], kOctal[(b >> 3) & 7], kOctal[b & 7]};
    }
  }
  return out + "\", " + std::to_string(bytes.size()) + "}";
}

std::string hash_list(const std::string& name, const std::vector<std::string>& texts) {
  std::string out = "constexpr HashSource " + name + "[] = {\n";
  for (const auto& text : texts) out += "    {HashKind::script, " + view_literal(text) + "},\n";
  return out + "};\n";
}

std::string make_escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#') out.push_back('\\');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_valid_prefix(const std::string& prefix) {
  // The empty check comes first because prefix[0] is read next. "web2" passes, "2web" does not.
  if (prefix.empty() || text::is_ascii_digit(prefix[0])) return false;
  for (char c : prefix) {
    const bool ok = text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string table_source(const PackedTable& table) {
  const std::string& p = table.prefix;
  // The blob is declared extern "C" so that its plain name matches the label blob_assembly
  // defines.
  std::string out =
      "// Written by vorlix_asset_pack from the web build; rebuilt with it.\n"
      "#include <span>\n"
      "#include <string_view>\n\n"
      "#include \"vorlix/embedded_assets/asset_table.h\"\n\n"
      "extern \"C\" const unsigned char " + p + "_blob[];\n\n"
      "namespace {\n\n"
      "using vorlix::embedded_assets::AssetTable;\n"
      "using vorlix::embedded_assets::Entry;\n"
      "using vorlix::embedded_assets::HashKind;\n"
      "using vorlix::embedded_assets::HashSource;\n"
      "using vorlix::embedded_assets::PageHashes;\n\n";

  // C++ has no arrays of length zero, so an empty list gets no array and the table is given an
  // empty span instead. Scripts and pages below follow the same pattern.
  std::string entries = "std::span<const Entry>{}";
  if (!table.entries.empty()) {
    out += "constexpr Entry kEntries[] = {\n";
    for (const auto& e : table.entries) {
      out += "    {" + view_literal(e.key) + ", " + std::to_string(e.offset) + ", " + std::to_string(e.size) + "},\n";
    }
    out += "};\n\n";
    entries = "kEntries";
  }

  std::string scripts = "std::span<const HashSource>{}";
  if (!table.script_hashes.empty()) {
    out += hash_list("kScriptHashes", table.script_hashes) + "\n";
    scripts = "kScriptHashes";
  }

  std::string pages = "std::span<const PageHashes>{}";
  // Rows are collected apart because they name the kPage arrays, which have to be defined earlier
  // in the generated text than kPageHashes.
  std::string page_rows;
  for (std::size_t i = 0; i < table.page_hashes.size(); ++i) {
    const auto& [key, hashes] = table.page_hashes[i];
    // Numbered by position in the table, so a page without hashes leaves a gap but names stay
    // unique.
    const std::string name = "kPage" + std::to_string(i);
    const std::string sources = hashes.empty() ? "std::span<const HashSource>{}" : name;
    if (!hashes.empty()) out += hash_list(name, hashes) + "\n";
    page_rows += "    {" + view_literal(key) + ", " + sources + "},\n";
  }
  if (!page_rows.empty()) {
    out += "constexpr PageHashes kPageHashes[] = {\n" + page_rows + "};\n\n";
    pages = "kPageHashes";
  }

  // The order follows the members of AssetTable: entries, blob, script hashes, page hashes. With
  // constinit the generated file fails to compile if the table would need code at start-up.
  out += "constinit const AssetTable kTable{" + entries + ", " + p + "_blob, " + scripts + ", " + pages + "};\n\n";
  out += "}  // namespace\n\n";
  out += "const vorlix::embedded_assets::AssetTable& " + p + "();\n";
  out += "const vorlix::embedded_assets::AssetTable& " + p + "() { return kTable; }\n";
  return out;
}

std::string blob_assembly(const std::string& prefix, const std::filesystem::path& blob) {
  std::string path;
  // The path ends up inside a quoted assembler string, so quotes and backslashes need a backslash.
  for (char c : blob.string()) {
    if (c == '"' || c == '\\') path.push_back('\\');
    path.push_back(c);
  }
  const std::string blob_symbol = prefix + "_blob";
  // A label starting with .L stays local to the assembler and out of the object's symbols. Sizes
  // are the distance from the blob's label to this one, so no byte count has to be passed in.
  const std::string end_label = ".L" + prefix + "_blob_end";
  const std::string size_symbol = prefix + "_blob_size";
  // The blob file is read by .incbin when this text is assembled, so it must exist by then. The
  // last section marks the object as not needing an executable stack.
  return "/* Written by vorlix_asset_pack: the compressed web build, read-only in the program. */\n"
         "    .section .rodata\n"
         "    .global " + blob_symbol + "\n"
         "    .type " + blob_symbol + ", @object\n"
         "    .balign 16\n" +
         blob_symbol + ":\n"
         "    .incbin \"" + path + "\"\n" +
         end_label + ":\n"
         "    .size " + blob_symbol + ", " + end_label + " - " + blob_symbol + "\n"
         "    .global " + size_symbol + "\n"
         "    .type " + size_symbol + ", @object\n"
         "    .balign 8\n" +
         size_symbol + ":\n"
         "    .quad " + end_label + " - " + blob_symbol + "\n"
         "    .size " + size_symbol + ", 8\n"
         "    .section .note.GNU-stack,\"\",@progbits\n";
}

std::string depfile(const std::filesystem::path& target, const std::vector<std::filesystem::path>& inputs) {
  std::string out = make_escaped(target.string()) + ":";
  // Each input goes on a line of its own, joined to the rule by a trailing backslash; without
  // inputs the rule is just "target:".
  for (const auto& input : inputs) out += " \\\n  " + make_escaped(input.string());
  return out + "\n";
}

}  // namespace vorlix::embedded_assets::pack
