// Charging the budget: what the reader holds, the cycles it frees as it reads, and the checks of
// the result (its depth, its records put in order) that a refusal for size names in full.
#include "utils/pickle/unpickler.h"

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

void Unpickler::refuse_size(std::size_t needed) {
    if (counting_) throw CountStopped{};
    throw OverBudget{needed};  // what the whole pickle needs is counted apart
}

void Unpickler::refuse(const Needs& needs) const {
    if (counting_) throw CountStopped{};
    throw exact_refusal(needs, budget_.used() + budget_.remaining(), names_);
}

// The result

Unpickler::Measured Unpickler::measure(const Value& v, std::size_t depth) {
    const auto too_deep = [] { return DecodeError("pickle nesting exceeds the depth limit"); };
    if (depth > limits_.max_depth) throw too_deep();
    Body* b = Access::body(v);
    if (!b) return {};
    // A container reached by several paths is walked once; a cycle never ends its walk, and is
    // refused as too deep.
    const bool shared = b->refs.load(std::memory_order_relaxed) > 1;
    if (shared) {
        if (auto it = measured_.find(b); it != measured_.end()) {
            if (depth + it->second.height > limits_.max_depth) throw too_deep();
            return it->second;
        }
    }
    if (const FoldedObject* f = folded(b)) {  // as measuring what it stands for found
        if (depth + f->height > limits_.max_depth) throw too_deep();
        if (!(b->marks & kReached)) {
            b->marks |= kReached;
            folded_orders_ = add_saturated(folded_orders_, f->orders);
        }
        if (shared) measured_.emplace(b, Measured{f->height, f->walk});
        return {f->height, f->walk};
    }
    if (Access::is_codec_object(v)) {
        if (object_as<StorageObject>(v))
            throw DecodeError("a weight file holds a storage outside a tensor");
        throw DecodeError("a pickled class, function or dtype cannot be a value");
    }
    switch (v.kind()) {
        case Kind::Array:
            if (b->marks & kStub) throw DecodeError("pickled numpy array has no state");
            return {0, walked_size(b)};  // at each place, whatever it shares
        case Kind::List:
        case Kind::Tuple:
        case Kind::Dict:
        case Kind::Set:
        case Kind::Record:
            break;
        case Kind::Str:
        case Kind::Bytes:
            return {0, content_size(v)};
        default:
            return {};
    }
    // Every slot counts one for a walk, and nests one deeper; what a slot holds beyond that is
    // looked at where it holds a block (numbers, the most of most values, hold none).
    Measured m;
    const auto slots = [&](std::size_t n) {
        if (n == 0) return;
        step(n);
        if (depth + 1 > limits_.max_depth) throw too_deep();
        m.height = 1;
        m.walk = n;
    };
    const auto child = [&](const Value& c) {
        const Body* cb = Access::body(c);
        if (!cb) return;
        if (c.kind() == Kind::Str) {
            m.walk = add_saturated(m.walk, content_size(c));
            return;
        }
        const Measured sub = measure(c, depth + 1);
        m.height = std::max(m.height, sub.height + 1);
        m.walk = add_saturated(m.walk, sub.walk);
    };
    switch (v.kind()) {
        case Kind::List:
        case Kind::Tuple:
        case Kind::Set:
            slots(v.items().size());
            for (const Value& c : v.items()) child(c);
            break;
        case Kind::Dict:
            slots(2 * v.as_dict().items.size());
            for (const auto& [k, c] : v.as_dict().items) {
                child(k);
                child(c);
            }
            break;
        default: {
            auto& r = block<detail::RecordBody>(v);
            slots(r.value.fields.size());
            for (const auto& [name, c] : r.value.fields) {
                child(c);
                m.walk = add_saturated(m.walk, name.size());
            }
            if (!(b->marks & kReached)) records_.push_back(&r);
            break;
        }
    }
    if (!(b->marks & kReached)) {
        b->marks |= kReached;
        const bool indexed = (v.kind() == Kind::Dict && block<detail::DictBody>(v).index) ||
                             (v.kind() == Kind::Set && block<detail::SetBody>(v).index) ||
                             (v.kind() == Kind::Record && block<detail::RecordBody>(v).index);
        if (indexed) indexed_.push_back(b);
    }
    if (shared) {
        measured_.emplace(b, m);
        const bool is_mutable = v.kind() == Kind::List || v.kind() == Kind::Dict ||
                                (v.kind() == Kind::Set && !v.as_set().frozen);
        if (is_mutable && !counting_) shared_mutable_.push_back(b);
    }
    return m;
}

// What a walk of the whole result visits: one for its own slot, and what it holds.
std::size_t Unpickler::walk_size(const Value& result) {
    return add_saturated(measure(result, 0).walk, 1);
}

// A tree holds no object twice: its walk visits an item for at most each 16 bytes charged (a
// container's slot), and its text and bytes, and the elements its arrays show, at each place
// they were put.
std::size_t Unpickler::tree_walk_bound() const {
    return add_saturated(add_saturated(budget_.used() / 16, 1), placed_text_);
}

// With max_walk following max_bytes, what a walk of the value needs is part of what reading it
// needs, so that one retry at the figure a refusal names reads it.
void Unpickler::add_walk(std::size_t walk, Needs& needs) const {
    if (!limits_.max_walk) needs.walk = walk;
}

// A value whose walk passes the bound is refused, whatever memory it holds: repr, ==, a key's
// hash or a conversion would each take that many steps.
void Unpickler::check_walk(std::size_t walk) const {
    if (!limits_.max_walk || (walk <= limits_.max_walk && walk != SIZE_MAX)) return;
    throw walk_limit_error(walk, limits_.max_walk, names_, false);
}

bool over(const Needs& needs, std::size_t limit) {
    return needs.bytes > limit || needs.walk > limit || needs.walk == SIZE_MAX;
}

Unpickler::Declared& Unpickler::declared_fields(const std::string& path) {
    if (last_declared_path_ && *last_declared_path_ == path) return *last_declared_;
    auto it = declared_.find(path);
    if (it == declared_.end())
        it = declared_.emplace(path, Declared{record_fields(path), {}}).first;
    last_declared_path_ = &it->first;
    last_declared_ = &it->second;
    return it->second;
}

// Declared attributes first, in the declared order; attributes the class does not declare (a
// newer writer) after them, in the order they were set, their number noted in the record (it
// compares and hashes the others only). The positions in that order, or nothing when they are in
// it already. Linear in the fields: their names are looked up among the declared ones, which are
// indexed once per class.
std::optional<std::vector<std::size_t>> Unpickler::record_order(detail::RecordBody& r) {
    const auto& fields = r.value.fields;
    r.value.undeclared = 0;
    if (fields.empty()) return std::nullopt;
    Declared& declared = declared_fields(r.value.class_path);
    if (!declared.fields) return std::nullopt;
    const std::vector<std::string>& names = *declared.fields;
    // Most often all are declared and in order.
    std::size_t i = 0;
    for (; i < fields.size() && i < names.size(); ++i) {
        ++work_.comparisons;
        work_.compared += names[i].size();
        if (fields[i].first != names[i]) break;
    }
    if (i == fields.size()) return std::nullopt;
    if (declared.at.empty())
        for (std::size_t k = 0; k < names.size(); ++k) declared.at.emplace(names[k], k);
    // (place in the order, position): declared names by their place, the others after them.
    std::vector<std::pair<std::size_t, std::size_t>> places(fields.size());
    for (std::size_t k = 0; k < fields.size(); ++k) {
        const std::string& name = fields[k].first;
        work_.hashed += name.size();
        ++work_.probes;
        const auto at = declared.at.find(name);
        if (at == declared.at.end()) ++r.value.undeclared;
        places[k] = {at == declared.at.end() ? names.size() + k : at->second, k};
    }
    step(fields.size());
    std::sort(places.begin(), places.end());
    std::vector<std::size_t> order(fields.size());
    bool in_order = true;
    for (std::size_t k = 0; k < places.size(); ++k) {
        order[k] = places[k].second;
        in_order = in_order && order[k] == k;
    }
    if (in_order) return std::nullopt;
    return order;
}

// Puts a record's fields in their declared order, as the result keeps them; its index of names
// goes, as no field is set after this.
void Unpickler::put_in_declared_order(detail::RecordBody& r) {
    delete std::exchange(r.index, nullptr);
    const std::optional<std::vector<std::size_t>> order = record_order(r);
    if (!order) return;
    auto& fields = r.value.fields;
    charge(block_cost(fields.size() * sizeof(fields[0])));
    std::vector<std::pair<std::string, Value>> out;
    out.reserve(fields.size());
    for (std::size_t at : *order) out.push_back(std::move(fields[at]));
    fields.swap(out);
}

void Unpickler::over_work() const {
    if (counting_) throw CountStopped{};
    throw DecodeError(std::string(what_) + " exceeds the work bound: reading it takes more than " +
                      std::to_string(work_limit_) +
                      " steps (items gone through, keys compared, slots probed and bytes of keys "
                      "hashed and compared), " +
                      std::to_string(kUnpickleWorkPerByte) + " for each of its " +
                      std::to_string(in_.size()) + " bytes and " +
                      std::to_string(kUnpickleWorkBase) + " more, whatever its limits");
}

Value Unpickler::finish(Value result) {
    // The result is all that is left: what the memo and the stack held goes, but for the room of
    // a long list, whose copy is charged with the rest below.
    stack_.clear();
    clear_memo();
    latin1_.clear();
    array_data_.clear();
    // A tree nests as deep as its root's height, and takes no more than was charged for it.
    Body* root = Access::body(result);
    const bool tree = tree_ && root && holds_objects(root) && root->height < UINT16_MAX &&
                      root->height <= limits_.max_depth;
    const std::size_t limit = budget_.used() + budget_.remaining();
    if (tree) {
        Needs needs{add_saturated(budget_.used(), list_room_cost()), true};
        // Walked only where its bound passes what it may take.
        std::size_t walk = tree_walk_bound();
        if (walk > (limits_.max_walk ? limits_.max_walk : needs.bytes)) walk = walk_size(result);
        add_walk(walk, needs);
        if (counting_) {
            counted_ = needs;
            return Value();
        }
        if (over(needs, limit)) refuse(needs);
        check_walk(walk);
        return_list_room();
        free_index(root);
        return result;
    }
    // What the rest needs is worked out whole before any of it is charged, so that a refusal
    // names what reading the pickle needs in all: a retry with that limit reads it.
    const std::size_t walk = walk_size(result);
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
    Needs needs{add_saturated(budget_.used(), rest), true};
    add_walk(walk, needs);
    if (counting_) {
        counted_ = needs;
        return Value();
    }
    if (over(needs, limit)) refuse(needs);
    check_walk(walk);
    return_list_room();
    break_cycles(true);  // what is not reached: cycles the pickle dropped
    // Lists, dicts and sets still held at more than one place were one object in the pickle:
    // the writer keeps them one (where copies the kit makes are written apart).
    for (Body* b : shared_mutable_)
        if (b->refs.load(std::memory_order_relaxed) > 1) b->marks |= detail::kOneObjectInPickle;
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
    return result;
}

}  // namespace tavex::pickling

namespace tavex {

using pickling::add_saturated;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Enough for what was asked, with room for the little that follows it.
std::size_t room_for(std::size_t needed) {
    return add_saturated(needed, 2 * kMiB - 1) / kMiB * kMiB;
}

std::string bytes_setting(const char* limits_name, const char* setting) {
    return setting ? std::string(setting) : "max_bytes of the " + std::string(limits_name);
}

}  // namespace

DecodeError size_limit_error(const char* what, const char* why, std::size_t needed,
                             std::size_t limit, const char* limits_name, bool exact,
                             std::size_t retry_at, const char* setting) {
    return DecodeError(std::string(what) + " exceeds the size limit: " + why +
                       (exact ? " " : " at least ") + std::to_string(needed) + " bytes, " +
                       std::to_string(needed > limit ? needed - limit : 0) + " more than the " +
                       std::to_string(limit) + " allowed; raise " +
                       bytes_setting(limits_name, setting) + " to " +
                       std::to_string(room_for(std::max(needed, retry_at))) + " or more");
}

namespace pickling {

DecodeError exact_refusal(const Needs& needs, std::size_t limit, const LimitNames& names) {
    if (needs.walk > needs.bytes || needs.walk == SIZE_MAX)
        return walk_limit_error(needs.walk, limit, names, true);
    return size_limit_error(names.what, "reading it needs", needs.bytes, limit, names.limits_name,
                            true, 0, names.setting);
}

// "<what> exceeds the walk limit: ... visits <walk> items and bytes of text, <n> more than the
// <limit> allowed; raise <the setting> to <figure> or more". `follows_bytes`: the limit is the
// size limit's, which is then the setting to raise.
DecodeError walk_limit_error(std::size_t walk, std::size_t limit, const LimitNames& names,
                             bool follows_bytes) {
    std::string m = std::string(names.what) +
                    " exceeds the walk limit: a walk of its value, an object it shares counted at "
                    "each place it appears and an array by the elements its repr shows, visits ";
    if (walk == SIZE_MAX)  // the count saturated
        return DecodeError(m + "more than " + std::to_string(SIZE_MAX - 1) +
                           " items and bytes of text, more than any limit allows");
    m += std::to_string(walk) + " items and bytes of text, " + std::to_string(walk - limit) +
         " more than the " + std::to_string(limit) + " allowed; raise ";
    if (!follows_bytes)
        m += "max_walk of the " + std::string(names.limits_name);
    else if (names.setting || !names.walk_follows)
        m += bytes_setting(names.limits_name, names.setting);
    else
        m += "max_bytes of the " + std::string(names.limits_name) + " (max_walk follows it)";
    return DecodeError(m + " to " + std::to_string(room_for(walk)) + " or more");
}

}  // namespace pickling

}  // namespace tavex
