// Segments and selectors.
#include "utils/jsonpath/evaluator.hpp"

#include <algorithm>

namespace tc::jsonpath::detail {
namespace {

// The indexes a slice selects from an array of `length` elements, in order.
template <typename Visit>
void for_each_slice_index(const Slice& slice, std::int64_t length, Visit visit) {
    // A zero step selects nothing. Negative bounds count from the end through normalize. Forward
    // example with length 5, start -2, no end and step 2: lower is 3 and upper is 5, so only index
    // 3 is visited.
    const std::int64_t step = slice.step;
    if (step == 0) return;
    const auto normalize = [length](std::int64_t i) { return i >= 0 ? i : length + i; };
    if (step > 0) {
        const std::int64_t start = slice.start ? normalize(*slice.start) : 0;
        const std::int64_t end = slice.end ? normalize(*slice.end) : length;
        const std::int64_t lower = std::clamp<std::int64_t>(start, 0, length);
        const std::int64_t upper = std::clamp<std::int64_t>(end, 0, length);
        for (std::int64_t i = lower; i < upper; i += step) visit(static_cast<std::size_t>(i));
    } else {
        // Clamping to [-1, length-1] lets -1 mean "before the first element". With length 4, step
        // -1 and no bounds, upper is 3 and lower is -1 (clamped from -5), so the visits are 3, 2,
        // 1, 0.
        const std::int64_t start = slice.start ? normalize(*slice.start) : length - 1;
        const std::int64_t end = slice.end ? normalize(*slice.end) : -length - 1;
        const std::int64_t upper = std::clamp<std::int64_t>(start, -1, length - 1);
        const std::int64_t lower = std::clamp<std::int64_t>(end, -1, length - 1);
        for (std::int64_t i = upper; lower < i; i += step) visit(static_cast<std::size_t>(i));
    }
}

// Returns the arena step when paths are tracked and 0 otherwise, so meter calls compile for both
// Location shapes.
template <bool TrackPaths>
std::uint32_t step_of(const Location<TrackPaths>& location) {
    if constexpr (TrackPaths) {
        return location.step;
    } else {
        return 0;
    }
}

// Applies segments to lists of locations and charges the context's budget for each emitted node
// and each visited container. It holds references to the context and arena, so it must not outlive
// them.
template <bool TrackPaths>
class Walker {
public:
    using Loc = Location<TrackPaths>;

    Walker(Context& context, PathArena* arena) : context_(context), arena_(arena) {}

    // Admits what the following apply() selects (the last segment's nodes); null for none.
    void set_meter(ResultMeter* meter) { meter_ = meter; }

    void apply(const Segment& segment, const std::vector<Loc>& input, std::vector<Loc>& output) {
        for (const Loc& node : input) {
            if (segment.descendant) {
                descend(segment, node, output);
            } else {
                select_all(segment, node, output);
            }
        }
    }

private:
    // With paths tracked, this records in the arena a step under the parent's step, keyed by the
    // member name; the stored pointer is to the document's own key. The index argument is 0 here.
    Loc member(const Loc& parent, const std::string& name, const Json& value) {
        if constexpr (TrackPaths) {
            return Loc{&value, arena_->add(parent.step, &name, 0)};
        } else {
            return Loc{&value};
        }
    }

    // Records an index step under the parent's step, with a null name marking it as an array
    // position.
    Loc element(const Loc& parent, std::size_t index, const Json& value) {
        if constexpr (TrackPaths) {
            return Loc{&value, arena_->add(parent.step, nullptr, index)};
        } else {
            return Loc{&value};
        }
    }

    // Charges one unit per selected node, then shows the node to the meter with output.size() as
    // its position before storing it. If admit throws, the node is never pushed.
    void emit(std::vector<Loc>& output, Loc loc) {
        context_.budget.charge(1);
        if (meter_ != nullptr) meter_->admit(*loc.value, step_of(loc), output.size());
        output.push_back(loc);
    }

    void select_all(const Segment& segment, const Loc& node, std::vector<Loc>& output) {
        for (const Selector& selector : segment.selectors) select(selector, node, output);
    }

    // The node itself, then its descendants, each before its own descendants and arrays in
    // order; the selectors are applied at every one of them. Selectors select nothing from
    // a number, string, boolean or null, so only containers are visited.
    void descend(const Segment& segment, const Loc& start, std::vector<Loc>& output) {
        if (!start.value->is_structured()) return;
        std::vector<Loc> pending{start};
        while (!pending.empty()) {
            const Loc node = pending.back();
            pending.pop_back();
            select_all(segment, node, output);
            const Json& value = *node.value;
            // Each visited container costs one unit plus its child count, even when its children
            // are leaves that are not pushed.
            context_.budget.charge(1 + value.size());
            if (value.is_array()) {
                // Children are pushed in reverse, so the stack pops them in document order and the
                // walk stays pre-order.
                for (std::size_t i = value.size(); i-- > 0;) {
                    if (value[i].is_structured()) pending.push_back(element(node, i, value[i]));
                }
            } else {
                const auto& members = value.get_ref<const Json::object_t&>();
                for (auto it = members.rbegin(); it != members.rend(); ++it) {
                    if (it->second.is_structured()) pending.push_back(member(node, it->first, it->second));
                }
            }
        }
    }

    void select(const Selector& selector, const Loc& node, std::vector<Loc>& output) {
        const Json& value = *node.value;
        switch (selector.kind) {
            case Selector::Kind::name:
                if (value.is_object()) {
                    const auto& members = value.get_ref<const Json::object_t&>();
                    const auto it = members.find(selector.name);
                    if (it != members.end()) emit(output, member(node, it->first, it->second));
                }
                return;
            case Selector::Kind::wildcard:
                if (value.is_array()) {
                    for (std::size_t i = 0; i < value.size(); ++i) emit(output, element(node, i, value[i]));
                } else if (value.is_object()) {
                    for (const auto& [name, child] : value.get_ref<const Json::object_t&>()) {
                        emit(output, member(node, name, child));
                    }
                }
                return;
            case Selector::Kind::index:
                if (value.is_array()) {
                    const auto length = static_cast<std::int64_t>(value.size());
                    // A negative index counts from the end. On length 3, -1 gives 2, while -4
                    // gives -1, which is out of range, so nothing is selected.
                    const std::int64_t i = selector.index >= 0 ? selector.index : length + selector.index;
                    if (i >= 0 && i < length) {
                        emit(output, element(node, static_cast<std::size_t>(i), value[static_cast<std::size_t>(i)]));
                    }
                }
                return;
            case Selector::Kind::slice:
                if (value.is_array()) {
                    for_each_slice_index(selector.slice, static_cast<std::int64_t>(value.size()),
                                         [&](std::size_t i) { emit(output, element(node, i, value[i])); });
                }
                return;
            // Each candidate costs one unit before its test, whether or not it passes.
            case Selector::Kind::filter:
                if (value.is_array()) {
                    for (std::size_t i = 0; i < value.size(); ++i) {
                        context_.budget.charge(1);
                        if (test_filter(*selector.filter, value[i], context_)) emit(output, element(node, i, value[i]));
                    }
                } else if (value.is_object()) {
                    for (const auto& [name, child] : value.get_ref<const Json::object_t&>()) {
                        context_.budget.charge(1);
                        if (test_filter(*selector.filter, child, context_)) emit(output, member(node, name, child));
                    }
                }
                return;
        }
    }

    Context& context_;
    PathArena* arena_;
    ResultMeter* meter_ = nullptr;
};

}  // namespace

// Each segment's output becomes the next segment's input by swapping vectors, so next is cleared
// and reused. An empty intermediate list ends the loop, since later segments could select nothing
// from it.
template <bool TrackPaths>
std::vector<Location<TrackPaths>> evaluate(const PathQuery& query, std::vector<Location<TrackPaths>> nodes,
                                           Context& context, PathArena* arena, ResultMeter* meter) {
    if (query.segments.empty()) {
        // The start nodes are the result.
        for (std::size_t i = 0; meter != nullptr && i < nodes.size(); ++i) {
            try {
                meter->admit(*nodes[i].value, step_of(nodes[i]), i);
            } catch (const ResultFull&) {
                nodes.resize(i);
            }
        }
        return nodes;
    }
    Walker<TrackPaths> walker(context, arena);
    std::vector<Location<TrackPaths>> next;
    for (std::size_t s = 0; s < query.segments.size(); ++s) {
        next.clear();
        // The meter is attached only for the final segment, so intermediate nodes never count
        // toward the result. A throw from emit leaves next holding exactly the admitted nodes.
        if (s + 1 == query.segments.size() && meter != nullptr) {
            walker.set_meter(meter);
            try {
                walker.apply(query.segments[s], nodes, next);
            } catch (const ResultFull&) {
                // `next` holds as many nodes as the result may.
            }
        } else {
            walker.apply(query.segments[s], nodes, next);
        }
        std::swap(nodes, next);
        if (nodes.empty()) break;
    }
    return nodes;
}

template std::vector<Location<true>> evaluate<true>(const PathQuery&, std::vector<Location<true>>, Context&,
                                                    PathArena*, ResultMeter*);
template std::vector<Location<false>> evaluate<false>(const PathQuery&, std::vector<Location<false>>, Context&,
                                                      PathArena*, ResultMeter*);

// A query from $ starts at the document root whatever the candidate is. No paths are tracked, so
// no arena is needed, and no meter limits the nodes.
std::vector<const Json*> select_nodes(const PathQuery& query, const Json& current, Context& context) {
    const Json& start = query.absolute ? context.root : current;
    auto locations = evaluate<false>(query, {Location<false>{&start}}, context, nullptr);
    std::vector<const Json*> values;
    values.reserve(locations.size());
    for (const auto& location : locations) values.push_back(location.value);
    return values;
}

// Follows only the first selector of each segment: a name lookup, or otherwise an index. It
// charges no budget. A wrong container type, an absent name or an out-of-range index gives null;
// for example, $.a[-1] on {"a":[1,2]} gives the 2. The min makes the default count mean all
// segments.
const Json* resolve_singular(const PathQuery& query, const Json& current, const Json& root,
                             std::size_t segment_count) {
    const Json* value = query.absolute ? &root : &current;
    segment_count = std::min(segment_count, query.segments.size());
    for (std::size_t s = 0; s < segment_count; ++s) {
        const Selector& selector = query.segments[s].selectors.front();
        if (selector.kind == Selector::Kind::name) {
            if (!value->is_object()) return nullptr;
            const auto& members = value->get_ref<const Json::object_t&>();
            const auto it = members.find(selector.name);
            if (it == members.end()) return nullptr;
            value = &it->second;
        } else {
            if (!value->is_array()) return nullptr;
            const auto length = static_cast<std::int64_t>(value->size());
            const std::int64_t i = selector.index >= 0 ? selector.index : length + selector.index;
            if (i < 0 || i >= length) return nullptr;
            value = &(*value)[static_cast<std::size_t>(i)];
        }
    }
    return value;
}

}  // namespace tc::jsonpath::detail
