// jsonpath EXPRESSION FILE: prints the values the expression selects in the JSON file as one
// JSON array (--paths: their normalized paths instead). FILE "-" reads standard input.
//
// Exit status: 0 done (also when nothing matched), 2 bad usage or malformed expression,
// 3 file unreadable or not JSON, 4 the query needs more work than allowed.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "utils/json_io.hpp"
#include "utils/jsonpath/jsonpath.hpp"

namespace {

constexpr int kUsage = 2;
constexpr int kBadFile = 3;
constexpr int kTooMuchWork = 4;

void print_usage(std::ostream& out) {
    out << "usage: jsonpath [--paths] EXPRESSION FILE\n"
           "Prints the values EXPRESSION selects in the JSON document FILE as a JSON array,\n"
           "or with --paths their normalized paths. FILE - reads standard input.\n";
}

// A FILE of "-" reads standard input to its end and parses it with the default depth limit. Any
// other name goes through read_file, which throws std::system_error when the file cannot be read
// and JsonParseError when it is not JSON; main turns both into kBadFile.
tc::Json read_document(const std::string& file) {
    if (file == "-") {
        const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        return tc::json_io::parse(text);
    }
    return tc::json_io::read_file(file);
}

}  // namespace

int main(int argc, char** argv) {
    bool paths = false;
    std::vector<std::string> positional;
    bool options_done = false;
    // Options count only before a "--" argument; after it, every argument is positional. For
    // example, `jsonpath -- --paths x.json` takes "--paths" as the expression.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!options_done && argument == "--paths") {
            paths = true;
        } else if (!options_done && (argument == "--help" || argument == "-h")) {
            print_usage(std::cout);
            return 0;
        } else if (!options_done && argument == "--") {
            options_done = true;
        } else if (!options_done && argument.size() > 2 && argument.substr(0, 2) == "--") {
            std::cerr << "jsonpath: unknown option " << argument << "\n";
            print_usage(std::cerr);
            return kUsage;
        } else {
            positional.emplace_back(argument);
        }
    }
    if (positional.size() != 2) {
        print_usage(std::cerr);
        return kUsage;
    }
    const std::string& expression = positional[0];
    const std::string& file = positional[1];

    tc::jsonpath::Query query;
    try {
        query = tc::jsonpath::parse(expression);
    } catch (const tc::jsonpath::ParseError& e) {
        std::cerr << "jsonpath: invalid expression: " << e.what() << "\n";
        return kUsage;
    }

    tc::Json document;
    try {
        document = read_document(file);
    } catch (const std::system_error& e) {
        std::cerr << "jsonpath: cannot read " << file << ": " << e.code().message() << "\n";
        return kBadFile;
    } catch (const std::exception& e) {
        std::cerr << "jsonpath: " << file << ": " << e.what() << "\n";
        return kBadFile;
    }

    try {
        // The whole array is built before anything is written, so a query that throws
        // EvaluationError prints nothing to standard output. A query that matches nothing still
        // prints "[]" and exits 0.
        tc::Json output = tc::Json::array();
        for (const tc::jsonpath::Node& node : tc::jsonpath::find(query, document)) {
            if (paths) {
                output.push_back(node.normalized_path());
            } else {
                output.push_back(node.value());
            }
        }
        std::cout << tc::json_io::dump(output, 2) << "\n";
    } catch (const tc::jsonpath::EvaluationError& e) {
        std::cerr << "jsonpath: " << e.what() << "\n";
        return kTooMuchWork;
    }
    return 0;
}
