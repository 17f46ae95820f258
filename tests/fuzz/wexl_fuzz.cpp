// libFuzzer target over the front end: lexes and parses arbitrary bytes as the module
// does a file, then releases the tree. A refused input is fine; a crash, a leak, a
// hang, undefined behaviour or a broken invariant below is a fault.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <antlr/CharStreamException.hpp>
#include <antlr/TokenStreamException.hpp>

#include "FrontEnd.hpp"

namespace {

const std::string fileName = "fuzz.wexl";

[[noreturn]] void fault(const char* what, const std::string& text) {
    std::fprintf(stderr, "wexl_fuzz: %s: %s\n", what, text.c_str());
    std::abort();
}

// Reads the decimal number at text[at], moving at past it; -1 when there is none.
long readNumber(const std::string& text, std::size_t& at) {
    long value = -1;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        value = (value < 0 ? 0 : value * 10) + (text[at] - '0');
    return value;
}

// The module writes this text as its one message, and the caller needs it to name
// where the file went wrong: "fuzz.wexl:LINE:COLUMN: ...", both counted from 1.
void checkMessage(const std::string& text) {
    if (text.compare(0, fileName.size() + 1, fileName + ":") != 0)
        fault("message does not name the file", text);
    std::size_t at = fileName.size() + 1;
    const long line = readNumber(text, at);
    if (line < 1 || at >= text.size() || text[at] != ':')
        fault("message has no line", text);
    ++at;
    const long column = readNumber(text, at);
    if (column < 1 || text.compare(at, 2, ": ") != 0)
        fault("message has no column", text);
}

// True when the run went through; false when the front end refused the input the
// way it refuses a file: a recognition or stream error of the runtime, or a
// shortage of memory. Any other exception comes from a fault of ours.
template <class Run> bool accepted(Run run) {
    try {
        run();
        return true;
    } catch (antlr::RecognitionException& e) {
        checkMessage(e.toString());
    } catch (antlr::TokenStreamException& e) {
        checkMessage(e.toString());
    } catch (antlr::CharStreamException& e) {
        checkMessage(e.toString());
    } catch (std::bad_alloc&) {
        // The module's MemoryError.
    } catch (antlr::ANTLRException& e) {
        fault("unexpected runtime exception", e.toString());
    } catch (std::exception& e) {
        fault("unexpected exception", e.what());
    } catch (...) {
        fault("unexpected exception", "of no standard type");
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The lexer alone also reaches the tokens after the point where a parse stops.
    const bool lexed = accepted([&] { wexltest::lex(input, fileName); });
    const bool parsed = accepted([&] {
        WEXL::Owned<WEXL::File> file = wexltest::parse(input, fileName);
        if (!file) fault("parse returned no tree", input);
        if (!file->header.count("name")) fault("tree has no game name", input);
    });
    // The parser reads the whole input through the same lexer before it accepts it.
    if (parsed && !lexed) fault("parse accepted what the lexer refuses", input);
    return 0;
}
