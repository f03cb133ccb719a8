#pragma once
// Query parameters validated by a record: the texts of the query string are converted to
// the declared field types first, then the record's own rules apply.
#include <string>
#include <utility>
#include <vector>

#include "http/records.hpp"

namespace tc::http {

// Returns the record instance; throws ValidationError with locations ["query", name].
// A list field collects every occurrence of its name; other fields take the last one.
Json validate_query(const Record& record, const std::vector<std::pair<std::string, std::string>>& query);

// The description's parameter objects ("in": "query") for the record's fields.
Json query_parameters(const Record& record, std::vector<const Record*>& referenced);

}  // namespace tc::http
