// Build-time tool: writes a C++ source that holds the bytes of one file.
// Usage: tamrel_embed_tool <input> <output.cpp> <symbol>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <input> <output.cpp> <symbol>\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string symbol = argv[3];
    std::string out = "#include <cstddef>\n";
    // The extern declarations give the const array and size external linkage, so other translation
    // units can link to them; a namespace-scope const would otherwise be internal.
    out += "extern const unsigned char " + symbol + "[];\n";
    out += "extern const std::size_t " + symbol + "_size;\n";
    out += "alignas(16) const unsigned char " + symbol + "[] = {\n";
    char buf[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each byte prints as at most "255," plus the terminator, which fits in the 8-byte buffer.
        std::snprintf(buf, sizeof buf, "%u,", bytes[i]);
        out += buf;
        if (i % 32 == 31) out += '\n';
    }
    // The trailing 0 keeps the array non-empty when the input is empty; it is not counted in the
    // size.
    out += "0};\n";
    out += "const std::size_t " + symbol + "_size = " + std::to_string(bytes.size()) + ";\n";
    std::ofstream os(argv[2], std::ios::binary | std::ios::trunc);
    os << out;
    // Returns 1 if writing the output failed.
    return os.good() ? 0 : 1;
}
