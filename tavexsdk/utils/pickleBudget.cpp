// Charging the budget: what the reader holds, the cycles it frees as it reads, and the checks of
// the result (its extent, its shared containers copied, its records put in order) that a refusal
// for size names in full.
#include "utils/unpickler.h"

namespace tavex::pickling {

thread_local Scratch t_scratch;

Unpickler::~Unpickler() {
    stack_.clear();
    clear_memo();
    Access::release_local(long_list_);
    break_cycles(false);
    detail::add_key_work(work_);
    keep(stack_.slots(), t_scratch.stack);
    keep(marks_, t_scratch.marks);
    keep(memo_, t_scratch.memo);
    keep(list_room_, t_scratch.list);
}

// Every cycle closed with an object put into a container that was already inside another (or
// into itself), and so runs through a suspect: emptying the suspects nothing else holds frees
// the cycles that a refused or dropped value left.
void Unpickler::break_cycles(bool keep_reached) {
    for (Value& s : suspects_) {
        if (keep_reached && (Access::body(s)->marks & kReached)) continue;
        switch (s.kind()) {
            case Kind::List:
                block<detail::ListBody>(s).value.items.clear();
                break;
            case Kind::Dict:
                block<detail::DictBody>(s).value.items.clear();
                break;
            case Kind::Set:
                block<detail::SetBody>(s).value.items.clear();
                break;
            case Kind::Record:
                block<detail::RecordBody>(s).value.fields.clear();
                break;
            default:
                break;
        }
    }
    suspects_.clear();
}

void Unpickler::collect_cycles() {
    // Marks what the stack, the memo and the kept results reach, then empties the suspects it
    // did not reach.
    std::unordered_set<const Body*> reached;
    std::vector<const Value*> todo;
    for (const Value& v : stack_) todo.push_back(&v);
    for (const Value& v : memo_) todo.push_back(&v);
    for (const auto& [index, v] : far_memo_) todo.push_back(&v);
    while (!todo.empty()) {
        const Value& v = *todo.back();
        todo.pop_back();
        const Body* b = Access::body(v);
        if (!b || !holds_objects(b) || !reached.insert(b).second) continue;
        step();
        switch (v.kind()) {
            case Kind::Dict:
                for (const auto& [k, c] : v.as_dict().items) {
                    todo.push_back(&k);
                    todo.push_back(&c);
                }
                break;
            case Kind::Record:
                for (const auto& [name, c] : v.as_record().fields) todo.push_back(&c);
                break;
            default:
                for (const Value& c : v.items()) todo.push_back(&c);
                break;
        }
    }
    std::vector<Value> dropped;
    std::erase_if(suspects_, [&](Value& s) {
        if (reached.count(Access::body(s))) return false;
        dropped.push_back(std::move(s));
        return true;
    });
    suspects_.swap(dropped);
    break_cycles(false);  // the dropped ones
    suspects_.swap(dropped);
    used_at_collect_ = budget_.used();
    collect_after_ = std::max(kCollectMin, 4 * 64 * reached.size());
}

void Unpickler::refuse_size(std::size_t needed, const char* why, bool exact) {
    if (counting_) throw CountStopped{};
    if (!exact) throw OverBudget{needed};  // what the whole pickle needs is counted apart
    throw size_limit_error(what_, why, needed, budget_.used() + budget_.remaining(), limits_name_,
                           exact);
}

// The result

Extent Unpickler::measure(const Value& v, std::size_t depth) {
    const auto too_deep = [] { return DecodeError("pickle nesting exceeds the depth limit"); };
    if (depth > limits_.max_depth) throw too_deep();
    Body* b = Access::body(v);
    if (!b) return {sizeof(Value), 0, 0};
    if (const FoldedObject* f = folded(b)) {  // as measuring what it stands for found
        if (depth + f->height > limits_.max_depth) throw too_deep();
        const bool shared = b->refs.load(std::memory_order_relaxed) > 1;
        if (shared) {
            if (auto it = measured_.find(b); it != measured_.end()) {
                if (f->folded_kind != static_cast<uint8_t>(Kind::Record)) any_shared_ = true;
                return it->second;
            }
        }
        if (!(b->marks & kReached)) {
            b->marks |= kReached;
            folded_orders_ = add_saturated(folded_orders_, f->orders);
            any_shared_ = any_shared_ || f->any_shared;
        }
        const Extent e{add_saturated(sizeof(Value), f->logical), f->copy, f->height};
        if (shared) measured_.emplace(b, e);
        return e;
    }
    if (Access::is_codec_object(v)) {
        if (object_as<StorageObject>(v))
            throw DecodeError("a weight file holds a storage outside a tensor");
        throw DecodeError("a pickled class, function or dtype cannot be a value");
    }
    switch (v.kind()) {
        case Kind::Str:
        case Kind::Bytes:
            return {sizeof(Value) + content_size(v), 0, 0};
        case Kind::Array:
            if (b->marks & kStub) throw DecodeError("pickled numpy array has no state");
            // The data is shared; every copy holds its own shape.
            return {sizeof(Value) + v.as_array().shape().size() * sizeof(int64_t), 0, 0};
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict:
        case Kind::Set:
        case Kind::Record:
            break;
        default:
            return {sizeof(Value), 0, 0};
    }
    const bool shared = b->refs.load(std::memory_order_relaxed) > 1;
    if (shared) {
        if (auto it = measured_.find(b); it != measured_.end()) {
            if (depth + it->second.height > limits_.max_depth) throw too_deep();
            if (v.kind() != Kind::Record) any_shared_ = true;  // a second path: copied
            return it->second;
        }
    }
    Extent e{sizeof(Value) + body_cost(sizeof(detail::DictBody)), 0, 0};
    const auto child = [&](const Value& c, std::size_t extra) {
        // Numbers and text, the most of most values, are measured here.
        Extent sub{sizeof(Value), 0, 0};
        if (Access::body(c) && c.kind() != Kind::Str) {
            sub = measure(c, depth + 1);
        } else {
            if (depth + 1 > limits_.max_depth) throw too_deep();
            if (c.kind() == Kind::Str) sub.logical += content_size(c);
        }
        e.logical = add_saturated(e.logical, add_saturated(sub.logical, extra));
        e.copy = add_saturated(e.copy, sub.copy);
        e.height = std::max(e.height, sub.height + 1);
    };
    std::size_t slots = 0;
    switch (v.kind()) {
        case Kind::List:
        case Kind::Tuple:
        case Kind::Set: {
            const auto& items = v.items();
            for (const Value& c : items) child(c, 0);
            slots = items.size() * sizeof(Value);
            break;
        }
        case Kind::Dict: {
            const auto& items = v.as_dict().items;
            for (const auto& [k, c] : items) {
                child(k, 0);
                child(c, 0);
            }
            slots = items.size() * 2 * sizeof(Value);
            break;
        }
        case Kind::Record: {
            auto& r = block<detail::RecordBody>(v);
            for (const auto& [name, c] : r.value.fields)
                child(c, sizeof(std::string) + name.size());
            if (!(b->marks & kReached)) records_.push_back(&r);
            break;
        }
        default:
            break;
    }
    if (v.kind() != Kind::Record)
        e.copy = add_saturated(e.copy, body_cost(sizeof(detail::DictBody)) + block_cost(slots));
    if (!(b->marks & kReached)) {
        b->marks |= kReached;
        const bool indexed = (v.kind() == Kind::Dict && block<detail::DictBody>(v).index) ||
                             (v.kind() == Kind::Set && block<detail::SetBody>(v).index) ||
                             (v.kind() == Kind::Record && block<detail::RecordBody>(v).index);
        if (indexed) indexed_.push_back(b);
    }
    if (shared) measured_.emplace(b, e);
    return e;
}

// Copies the containers the result reaches by more than one path (a Value owns its containers),
// the last path keeping the original. Records are shared, as their Values share them.
void Unpickler::settle(Value& v) {
    Body* b = Access::body(v);
    if (!b) return;
    switch (v.kind()) {
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict:
        case Kind::Set:
            if (b->refs.load(std::memory_order_relaxed) > 1) {
                charge(measured_.at(b).copy);
                v = Value(v);  // fresh containers throughout
                return;
            }
            break;
        case Kind::Record:
            if (b->refs.load(std::memory_order_relaxed) > 1 && !settled_.insert(b).second) return;
            break;
        default:
            return;
    }
    if (v.kind() == Kind::Record) {
        for (auto& [name, c] : block<detail::RecordBody>(v).value.fields) settle(c);
    } else if (v.kind() == Kind::Dict) {
        for (auto& [k, c] : v.as_dict().items) {
            settle(k);
            settle(c);
        }
    } else {
        for (Value& c : v.items()) settle(c);
    }
}

// What settle() will charge, worked out by the same walk without copying: each path to a shared
// container but its last copies it.
std::size_t Unpickler::settle_cost(const Value& v,
                                   std::unordered_map<const Body*, uint32_t>& refs_left,
                                   std::unordered_set<const Body*>& records) {
    const Body* b = Access::body(v);
    if (!b) return 0;
    uint32_t refs = b->refs.load(std::memory_order_relaxed);
    if (!long_list_.is_none() && b == Access::body(long_list_)) --refs;  // given back before
    if (const FoldedObject* f = folded(b)) {  // as the container it stands for
        if (f->folded_kind == static_cast<uint8_t>(Kind::Record))
            return refs > 1 && !records.insert(b).second ? 0 : f->settle;
        if (refs > 1) {
            uint32_t& left = refs_left.try_emplace(b, refs).first->second;
            if (left > 1) {
                --left;
                return f->copy;
            }
        }
        return f->settle;
    }
    switch (v.kind()) {
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict:
        case Kind::Set:
            if (refs > 1) {
                uint32_t& left = refs_left.try_emplace(b, refs).first->second;
                if (left > 1) {
                    --left;
                    return measured_.at(b).copy;
                }
            }
            break;
        case Kind::Record:
            if (refs > 1 && !records.insert(b).second) return 0;
            break;
        default:
            return 0;
    }
    std::size_t sum = 0;
    const auto add = [&](const Value& c) {
        sum = add_saturated(sum, settle_cost(c, refs_left, records));
    };
    if (v.kind() == Kind::Record) {
        for (const auto& [name, c] : v.as_record().fields) add(c);
    } else if (v.kind() == Kind::Dict) {
        for (const auto& [k, c] : v.as_dict().items) {
            add(k);
            add(c);
        }
    } else {
        for (const Value& c : v.items()) add(c);
    }
    return sum;
}

FieldList Unpickler::declared_fields(const std::string& path) {
    auto it = declared_.find(path);
    if (it == declared_.end()) it = declared_.emplace(path, record_fields(path)).first;
    return it->second;
}

// Declared attributes first, in the declared order; attributes the class does not declare (a
// newer writer) after them, in the order they were set. The positions in that order, or nothing
// when they are in it already.
std::optional<std::vector<std::size_t>> Unpickler::record_order(const detail::RecordBody& r) {
    const auto& fields = r.value.fields;
    const FieldList declared = declared_fields(r.value.class_path);
    if (!declared || fields.size() < 2) return std::nullopt;
    std::vector<std::size_t> order;
    std::vector<bool> placed(fields.size(), false);
    order.reserve(fields.size());
    for (const std::string& name : *declared) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            ++work_.comparisons;
            if (!placed[i] && fields[i].first == name) {
                placed[i] = true;
                order.push_back(i);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!placed[i]) order.push_back(i);
    bool in_order = true;
    for (std::size_t i = 0; i < order.size() && in_order; ++i) in_order = order[i] == i;
    if (in_order) return std::nullopt;
    return order;
}

Value Unpickler::finish(Value result) {
    // The result is all that is left: what the memo and the stack held goes, but for the room of
    // a long list, whose copy is charged with the rest below.
    stack_.clear();
    clear_memo();
    latin1_.clear();
    array_data_.clear();
    // A tree nests as deep as its root's height, and takes no more than was charged for it and
    // for the text, bytes and arrays it holds more than once.
    Body* root = Access::body(result);
    const bool tree = tree_ && root && holds_objects(root) && root->height < UINT16_MAX &&
                      root->height <= limits_.max_depth;
    // A tree reads when what was charged, its long list's copy and what its shared text stands
    // for fit; failing that, as anything else does.
    const std::size_t as_tree =
        tree ? add_saturated(add_saturated(budget_.used(), list_room_cost()), shared_) : SIZE_MAX;
    if (tree && !counting_ && as_tree <= budget_.used() + budget_.remaining()) {
        return_list_room();
        free_index(root);
        return result;
    }
    // What the rest needs is worked out whole before any of it is charged, so that a refusal
    // names what reading the pickle needs in all: a retry with that limit reads it.
    const std::size_t logical = measure(result, 0).logical;
    std::size_t rest = list_room_cost();
    // The records out of order, whose orders are worked out again one at a time when applied:
    // all of them at once would hold as much as their fields, uncharged.
    std::vector<bool> out_of_order(records_.size(), false);
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const auto& fields = records_[i]->value.fields;
        if (!record_order(*records_[i])) continue;
        out_of_order[i] = true;
        rest = add_saturated(rest, block_cost(fields.size() * sizeof(fields[0])));
    }
    rest = add_saturated(rest, folded_orders_);
    if (any_shared_) {
        std::unordered_map<const Body*, uint32_t> refs_left;
        std::unordered_set<const Body*> records;
        rest = add_saturated(rest, settle_cost(result, refs_left, records));
    }
    const std::size_t limit = budget_.used() + budget_.remaining();
    const std::size_t needed = std::max(add_saturated(budget_.used(), rest), logical);
    const char* why = logical > add_saturated(budget_.used(), rest)
                          ? "its value, each shared object counted at each use, takes"
                          : "reading it needs";
    if (counting_) {
        counted_ = as_tree <= needed ? Needs{as_tree, true} : Needs{needed, true, why};
        return Value();
    }
    if (needed > limit) refuse_size(needed, why, true);
    return_list_room();
    break_cycles(true);  // what is not reached: cycles the pickle dropped
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (!out_of_order[i]) continue;
        auto& fields = records_[i]->value.fields;
        charge(block_cost(fields.size() * sizeof(fields[0])));
        const std::optional<std::vector<std::size_t>> order = record_order(*records_[i]);
        std::vector<std::pair<std::string, Value>> out;
        out.reserve(fields.size());
        for (std::size_t at : *order) out.push_back(std::move(fields[at]));
        fields.swap(out);
    }
    for (Body* b : indexed_) free_index(b);
    if (any_shared_) settle(result);
    return result;
}

}  // namespace tavex::pickling

namespace tavex {

using pickling::add_saturated;

DecodeError size_limit_error(const char* what, const char* why, std::size_t needed,
                             std::size_t limit, const char* limits_name, bool exact) {
    // Enough for what was asked, with room for the little that follows it.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::size_t raise_to = add_saturated(needed, 2 * kMiB - 1) / kMiB * kMiB;
    return DecodeError(std::string(what) + " exceeds the size limit: " + why +
                       (exact ? " " : " at least ") + std::to_string(needed) + " bytes, " +
                       std::to_string(needed > limit ? needed - limit : 0) + " more than the " +
                       std::to_string(limit) + " allowed; raise max_bytes of the " + limits_name +
                       " to " + std::to_string(raise_to) + " or more");
}

}  // namespace tavex
