// Throughput of representative JSONPath queries over a generated ~10 MB document, against a
// plain full traversal of the same document measured in the same run ("ratio" is the time of
// one query over the time of one traversal).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "utils/jsonpath/jsonpath.hpp"
#include "utils/jsonpath/work_budget.hpp"

namespace {

using tc::jsonpath::Json;
using Clock = std::chrono::steady_clock;

// Deterministic shop-like data: books, users with addresses and orders.
Json make_document(std::size_t target_bytes) {
    // The document is an object with a fixed "store" and a "users" array; books and users are
    // appended in pairs until the size target is reached.
    Json document;
    // The single bicycle gives "$.store.bicycle.color" exactly one result and "$..price" one price
    // outside the arrays.
    document["store"]["bicycle"] = {{"color", "red"}, {"price", 399}};
    document["store"]["book"] = Json::array();
    document["users"] = Json::array();
    // Members live in a vector: take references only once all are in place.
    Json& books = document["store"]["book"];
    Json& users = document["users"];
    std::size_t bytes = 0;
    unsigned seed = 12345;
    // A linear congruential generator with a fixed seed, so every run builds the same document;
    // the comma expression advances `seed` and then yields bits above the low eight, reduced to
    // 0..9999.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 10000; };
    // Appends the decimal value to the prefix: numbered("User ", 42) gives "User 42".
    const auto numbered = [](const char* prefix, unsigned long value) {
        std::string text = prefix;
        text += std::to_string(value);
        return text;
    };
    // `bytes` sums the compact dumps of each book and user only; the keys, commas and brackets of
    // the enclosing containers are not counted, so the final document ends somewhat above the
    // target.
    for (std::size_t i = 0; bytes < target_bytes; ++i) {
        Json book = Json::object();
        book["category"] = next() % 3 == 0 ? "reference" : "fiction";
        book["author"] = numbered("Author ", next());
        book["title"] = numbered("Title number ", i);
        // Prices run from 0.00 to 39.99, so the `price < 10` filter matches a part of the books,
        // not all or none.
        book["price"] = static_cast<double>(next() % 4000) / 100.0;
        book["tags"] = Json::array({numbered("t", next() % 50), numbered("t", next() % 50)});
        // Only even-numbered books get an isbn, which is what "$..[?@.isbn].author" selects.
        if (i % 2 == 0) book["isbn"] = numbered("0-", next()) + numbered("-", next());
        // Measured before the move, while `book` still holds its members.
        bytes += book.dump().size();
        books.push_back(std::move(book));

        Json user = Json::object();
        // The id equals the index, so "$.users[4242]" reaches the user whose id is 4242.
        user["id"] = i;
        user["name"] = numbered("User ", i);
        // Users whose index is a multiple of 7 (0, 7, 14, …) get the address that the match()
        // query looks for.
        user["email"] = numbered("user", i) + (i % 7 == 0 ? "@example.com" : "@mail.test");
        // The city is one of 100 names, "City 7" among them, so the count() query's equality test
        // can succeed.
        user["address"]["city"] = numbered("City ", next() % 100);
        user["address"]["zip"] = std::to_string(next());
        user["orders"] = Json::array();
        // `n` is drawn once, giving 0 to 3 orders; the `count(...) > 2` filter therefore keeps
        // only users with exactly three.
        for (unsigned k = 0, n = next() % 4; k < n; ++k) {
            Json order = Json::object();
            order["item"] = next();
            order["price"] = next() % 500;
            user["orders"].push_back(std::move(order));
        }
        bytes += user.dump().size();
        users.push_back(std::move(user));
    }
    return document;
}

// Runs `work` repeatedly for about `seconds`; returns seconds per run.
template <typename Work>
double time_per_run(Work work, double seconds = 1.0) {
    // The do-while runs `work` at least once, even when `seconds` is 0; the result is the mean
    // over all runs, including the last, which may push past the limit.
    std::size_t runs = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        work();
        ++runs;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return elapsed / static_cast<double>(runs);
}

// Results are stored into a volatile so the compiler cannot drop the measured calls as having no
// effect.
volatile std::size_t sink;

}  // namespace

int main() {
    const Json document = make_document(10 * 1000 * 1000);
    const std::size_t nodes = tc::jsonpath::detail::count_nodes(document);
    std::printf("document: %.1f MB, %zu nodes\n", static_cast<double>(document.dump().size()) / 1e6, nodes);

    // The seconds of one count_nodes call over the whole document; every ratio below divides by
    // it.
    const double reference = time_per_run([&] { sink = tc::jsonpath::detail::count_nodes(document); });
    std::printf("reference: full traversal %.2f ms (%.1f /s)\n\n", reference * 1e3, 1.0 / reference);
    // The widths match the row format below: 62 for the query, 8 for the count, then two pairs of
    // 10-wide columns, each pair under a 21-wide heading.
    std::printf("%-62s %8s %21s %21s\n", "", "", "find (with paths)", "find_values");
    std::printf("%-62s %8s %10s %10s %10s %10s\n", "query", "results", "per second", "ratio", "per second", "ratio");

    const char* queries[] = {
        "$.store.bicycle.color",
        "$.users[4242].address.city",
        "$..price",
        "$.store.book[?@.price < 10 && @.category == 'fiction'].title",
        "$.users[?count(@.orders[*]) > 2 && @.address.city == 'City 7'].id",
        "$.users[?match(@.email, 'user[0-9]*@example[.]com')].name",
        "$..[?@.isbn].author",
    };
    for (const char* text : queries) {
        // Parsed once, outside the timed lambdas, so only evaluation is measured here.
        const auto query = tc::jsonpath::parse(text);
        std::size_t results = 0;
        const double per_run = time_per_run([&] {
            // `results` keeps the count of the last run for printing; every run of a query gives
            // the same count.
            results = tc::jsonpath::find(query, document).size();
            sink = results;
        });
        const double values_only = time_per_run([&] { sink = tc::jsonpath::find_values(query, document).size(); });
        // Ratio = per_run / reference: a query taking 30 ms against a 20 ms traversal prints
        // 1.500.
        std::printf("%-62s %8zu %10.1f %10.3f %10.1f %10.3f\n", text, results, 1.0 / per_run, per_run / reference,
                    1.0 / values_only, values_only / reference);
    }

    // The short member paths of the configuration editor: parse and find each time.
    const Json config = Json::parse(R"({"agents": {"defaults": {"model": {"primary": "vorqa/Kimi-K2.5",
        "fallbacks": []}, "models": {}}}, "channels": {"telegram": {"enabled": true}}})");
    // Here the parse is inside the timed work, with a half-second budget per measurement.
    const double parse_and_find = time_per_run([&] {
        const auto query = tc::jsonpath::parse("$.agents.defaults.model.primary");
        sink = tc::jsonpath::find(query, config).size();
    }, 0.5);
    const double parse_only = time_per_run([&] {
        // is_singular() is stored only so the parse result is used and the call cannot be dropped.
        sink = tc::jsonpath::parse("$.agents.defaults.model.primary").is_singular();
    }, 0.5);
    std::printf("\nshort path on a small document: parse %.2f us, parse+find %.2f us "
                "(parse = %.6f of one traversal of the big document)\n",
                parse_only * 1e6, parse_and_find * 1e6, parse_only / reference);
    return 0;
}
