// The floor of the benchmark: the generated lexer alone turns a WEXL file into
// tokens, on the same kind of stream wexl_load reads, with no parser, tree or
// Python behind it.
//
// usage: wexl_lex_only PASSES FILE
// Prints the mean seconds of one pass (open, tokenize to the end) and the number
// of tokens of one pass. With more than one pass, an untimed first pass warms the
// process up, as the Python side of the benchmark does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <antlr/ANTLRException.hpp>

#include "WEXLLexer.hpp"

namespace {

long tokenize(const char* path)
{
    std::ifstream stream(path, std::ios::in);
    WEXLLexer lexer(stream);
    lexer.setFilename(path);
    long tokens = 0;
    while (lexer.nextToken()->getType() != antlr::Token::EOF_TYPE) ++tokens;
    return tokens;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::atoi(argv[1]) < 1) {
        std::fprintf(stderr, "usage: %s PASSES FILE\n", argv[0]);
        return 2;
    }
    const int passes = std::atoi(argv[1]);
    const char* path = argv[2];
    try {
        long tokens = passes > 1 ? tokenize(path) : 0;
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes; ++pass) tokens = tokenize(path);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("%.9f %ld\n", elapsed.count() / passes, tokens);
    } catch (antlr::ANTLRException& e) {
        std::fprintf(stderr, "%s\n", e.toString().c_str());
        return 1;
    }
    return 0;
}
