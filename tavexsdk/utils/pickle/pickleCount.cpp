// Counting what a refused pickle needs: the same read, charged alike, that copies no content, lets
// memo entries go once no get of them is left, and folds the finished parts of the result that
// only their container reaches into what the result's checks need of them; its memory and its
// steps are bounded by the pickle's size.
#include "utils/pickle/unpickler.h"
#include "utils/value/valueBlocks.h"

namespace tavex::pickling {

// The count of gets of `index` still to come; null when there are none.
uint32_t* Unpickler::gets_left(uint64_t index) {
    if (index < gets_left_.size()) return &gets_left_[index];
    auto it = far_gets_left_.find(index);
    return it == far_gets_left_.end() ? nullptr : &it->second;
}

// The memo indices the pickle gets, and how often, read ahead of the count so that it can let
// a memo entry go once no get of it is left: the memo of CPython's pickles holds every object
// they make, most of them never got. Each opcode's argument is read as the read reads it
// (read_arg), frames included. False when the input ends before its STOP or is malformed.
bool Unpickler::count_gets_ahead() {
    const std::size_t pos = pos_, frame_end = frame_end_;
    const bool in_frame = in_frame_;
    bool stopped = false;
    try {
        for (;;) {
            step();
            const uint8_t code = read_byte();
            if (code == kStop) {
                stopped = true;
                break;
            }
            const Arg arg = read_arg(code);
            if (code == kFrame)
                start_frame(arg.n);
            else if (code == kGet || code == kBinGet || code == kLongBinGet)
                note_get(arg.n);
        }
    } catch (const DecodeError&) {
    }
    pos_ = pos;
    frame_end_ = frame_end;
    in_frame_ = in_frame;
    return stopped;
}

void Unpickler::note_get(uint64_t index) {
    step();
    if (index < in_.size() + 1024) {
        if (index >= gets_left_.size()) {
            const std::size_t next = std::max<std::size_t>(index + 1, 2 * gets_left_.size());
            hold(block_cost(next * sizeof(uint32_t)));
            gets_left_.resize(next);
        }
        ++gets_left_[index];
    } else {
        hold(64);
        ++far_gets_left_[index];
    }
}

// The count: an entry no get is left for holds nothing. It stays an entry (not absent), as the
// read's does.
void Unpickler::forget_if_unused(uint64_t index) {
    if (const uint32_t* left = gets_left(index); left && *left) return;
    if (index < memo_.size())
        Access::release_local(memo_[index]);
    else
        Access::release_local(far_memo_.at(index));
}

// The count: folds the item just put at `slot` of `container` (a list's item, a dict's value)
// when nothing but the container reaches it and nothing outside it reaches what it holds. What
// the checks of the whole result find in it (its height, its records put in order) is worked
// out now, once, and it is freed.
void Unpickler::fold(const Value& container, Value& slot) {
    Body* root = Access::body(slot);
    if (!root || !holds_objects(root) || (root->marks & kNoFold) ||
        root->refs.load(std::memory_order_relaxed) != 1)
        return;
    // A tuple, frozenset or record of plain items is left whole: it may yet be a set item or a
    // dict key built from the list (set([...]), as protocols below 4 write sets), and it holds
    // little more than its place in the list. An empty one, which a pickle makes in a byte, is
    // folded.
    if (root->height == 1 &&
        (root->kind == static_cast<uint8_t>(Kind::Tuple) ||
         root->kind == static_cast<uint8_t>(Kind::Record) ||
         (root->kind == static_cast<uint8_t>(Kind::Set) && slot.as_set().frozen)))
        return;
    // The holders found inside, which must be all the holders there are.
    std::unordered_map<const Body*, uint32_t> inside;
    std::vector<const Value*> todo{&slot};
    std::vector<Body*> walked;
    bool closed = true;
    const auto visit = [&](const Value& item) {
        step();
        Body* b = Access::body(item);
        if (!b) return;
        ++work_.probes;
        if (folded(b)) {
            ++inside[b];
        } else if (Access::is_codec_object(item) || (b->marks & (kStub | kNoFold))) {
            // Refused or still to be built: left to the read's own checks. Or gone through by a
            // fold that failed: each enclosing container's fold would go through it again.
            closed = false;
        } else if (holds_objects(b) && inside[b]++ == 0) {
            todo.push_back(&item);
        }
    };
    // A failed fold marks what it went through, so that no fold goes through it again.
    const auto failed = [&] {
        for (Body* b : walked) b->marks |= kNoFold;
    };
    while (!todo.empty() && closed) {
        const Value& v = *todo.back();
        todo.pop_back();
        walked.push_back(Access::body(v));
        if (v.kind() == Kind::Dict) {
            for (const auto& [k, c] : v.as_dict().items) {
                visit(k);
                visit(c);
            }
        } else if (v.kind() == Kind::Record) {
            for (const auto& [name, c] : v.as_record().fields) visit(c);
        } else {
            for (const Value& c : v.items()) visit(c);
        }
    }
    if (!closed) return failed();
    for (const auto& [b, n] : inside)
        if (b->refs.load(std::memory_order_relaxed) != n) return failed();

    // Measured as the result's checks measure it, with their notes kept apart.
    std::unordered_map<const Body*, Measured> measured;
    std::vector<detail::RecordBody*> records;
    std::vector<Body*> indexed;
    std::size_t orders = 0;
    const auto swap_notes = [&] {
        measured_.swap(measured);
        records_.swap(records);
        indexed_.swap(indexed);
        std::swap(folded_orders_, orders);
    };
    swap_notes();
    Measured m;
    try {
        m = measure(slot, 0);
        for (detail::RecordBody* r : records_)
            if (record_order(*r))
                folded_orders_ =
                    add_saturated(folded_orders_,
                                  block_cost(r->value.fields.size() * sizeof(r->value.fields[0])));
    } catch (...) {
        swap_notes();
        throw CountStopped{};  // too deep: what the read would refuse, were it the result
    }
    swap_notes();

    const auto kind = static_cast<uint8_t>(slot.kind());
    const uint16_t body_height = root->height;
    Body* c = Access::body(container);
    const bool list = container.kind() == Kind::List;
    FoldedObject* f = nullptr;
    if ((list && (c->marks & kHasFolded)) || (c->marks & kMerged)) {
        f = folds_.at(c);
        f->body_height = std::max(f->body_height, body_height);
        slot = Value();
    } else {
        hold(body_cost(sizeof(FoldedObject)));
        f = new FoldedObject(kind, body_height);
        f->marks |= kInContainer;
        slot = Access::adopt(Kind::None, f, true);
        if (list) {
            folds_[c] = f;
        } else {
            std::size_t& n = dict_folds_[c];
            if (!(c->marks & kHasFolded)) n = 0;
            ++n;
        }
        c->marks |= kHasFolded;
    }
    merge_into(*f, m.height, orders, m.walk);
    if (!list && !(c->marks & kMerged) && dict_folds_.at(c) >= kMergeFrom) merge_folds(container);
}

void Unpickler::merge_into(FoldedObject& f, std::size_t height, std::size_t orders,
                           std::size_t walk) {
    f.height = std::max(f.height, height);
    f.orders = add_saturated(f.orders, orders);
    f.walk = add_saturated(f.walk, walk);
}

// A dict of many folded values keeps them in one, as a list does: its first folded value. Only
// a later value set under the same key (which no writer makes) or a record's state taken from it
// would need them apart, and then the count stops.
void Unpickler::merge_folds(const Value& dict) {
    FoldedObject* all = nullptr;
    for (auto& [k, v] : block<detail::DictBody>(dict).value.items) {
        step();
        Body* b = Access::body(v);
        const FoldedObject* f = b ? folded(b) : nullptr;
        if (!f || b->refs.load(std::memory_order_relaxed) != 1) continue;
        if (!all) {
            all = const_cast<FoldedObject*>(f);
            continue;
        }
        all->body_height = std::max(all->body_height, f->body_height);
        merge_into(*all, f->height, f->orders, f->walk);
        v = Value();
    }
    Body* c = Access::body(dict);
    folds_[c] = all;
    c->marks |= kMerged;
}

Needs Unpickler::count(std::size_t memory, std::size_t work) {
    memory_ = memory;
    own_budget_ = ByteBudget(memory);
    work_limit_ = work;
    struct Freed {
        explicit Freed(std::size_t* counter) { detail::count_freed_blocks(counter); }
        ~Freed() { detail::count_freed_blocks(nullptr); }
    } freed(&freed_);
    try {
        scanned_ = count_gets_ahead();
        load();
        return counted_;
    } catch (const CountStopped&) {
    } catch (const std::exception&) {  // malformed: the read will say so, past this limit
    }
    return {budget_.used(), false};
}

// latin1 bytes of text the count did not copy, checked and sized where the input holds it: as
// UTF-8, or as a line of protocol 0 (which is how protocols 0-2 write bytes).
Value Unpickler::uncopied_latin1(const Body* text) {
    const Phantom& p = phantoms_.at(text);
    std::size_t n = 0;
    if (p.escaped.decode) {
        n = latin1_size(p.escaped.line, p.escaped.decode);
    } else {
        if (p.utf8.size() != p.size) throw CountStopped{};
        char32_t cp;
        for (std::size_t i = 0; i < p.utf8.size(); ++n) {
            if (!utf8::next(p.utf8, i, cp) || cp > 0xff)
                throw DecodeError("pickled bytes hold a character beyond latin-1");
        }
    }
    charge(64 + text_body_cost(p.size));
    charge_uncopied(text_cost(p.size));
    return phantom(Kind::Bytes, n, {});
}

}  // namespace tavex::pickling
