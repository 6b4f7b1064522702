// InstanceSignals: the events every instance and every part carries. A place
// holds six such events per part and almost none is ever connected, so they
// live in the instance's side block (with its child list, see Instance), made
// by the first connection or the first child: until then they cost nothing
// beyond the block's one null pointer. Each event is an empty member that
// finds the block through its owner, used like a Signal: connect,
// disconnect, fire, size. Firing an event nobody connected is a null check.
#pragma once

#include "tessaline/datamodel/signal.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

namespace tessaline {

class Instance;

class InstanceSignals {
protected:
    using Ref = std::shared_ptr<Instance>;
    using Signals = std::tuple<Signal<Ref>, Signal<Ref>, Signal<std::string>, Signal<>, Signal<Ref>,
                               Signal<Ref>>;
    struct Block; // the signals and what else the owner keeps aside, defined with Instance
    template <int K> using SignalAt = std::tuple_element_t<K, Signals>;
    template <int K> static SignalAt<K>& signal(Block& b);
    template <int K> static const SignalAt<K>& signal(const Block& b);

    // Event K of the block, with its handlers' arguments.
    template <int K, class... Args> class Field {
        static_assert(std::is_same_v<SignalAt<K>, Signal<Args...>>);

    public:
        using Fn = typename Signal<Args...>::Fn;
        Field() = default;
        Field(const Field&) = delete;
        Field& operator=(const Field&) = delete;

        std::uint64_t connect(Fn fn) { return signal<K>(owner().block()).connect(std::move(fn)); }
        void disconnect(std::uint64_t id) {
            if (Block* b = owner().block_) signal<K>(*b).disconnect(id);
        }
        void fire(const Args&... args) const {
            if (const Block* b = owner().block_) signal<K>(*b).fire(args...);
        }
        std::size_t size() const {
            const Block* b = owner().block_;
            return b ? signal<K>(*b).size() : 0;
        }

    private:
        // The members take no room of their own: each lies at a fixed offset in
        // its owner, which is standard-layout, so the owner is found from it.
        const InstanceSignals& owner() const {
            return *reinterpret_cast<const InstanceSignals*>(reinterpret_cast<const char*>(this) -
                                                             InstanceSignals::offset<K>());
        }
        InstanceSignals& owner() {
            return *reinterpret_cast<InstanceSignals*>(reinterpret_cast<char*>(this) -
                                                       InstanceSignals::offset<K>());
        }
    };

    InstanceSignals() = default;
    InstanceSignals(const InstanceSignals&) = delete;
    InstanceSignals& operator=(const InstanceSignals&) = delete;
    ~InstanceSignals();

    // Public on Instance (the first four) and on BasePart (the last two).
    [[no_unique_address]] Field<0, Ref> ChildAdded;      // on the new parent, with the child
    [[no_unique_address]] Field<1, Ref> ChildRemoved;    // on the old parent, with the child
    [[no_unique_address]] Field<2, std::string> Changed; // with the property name
    [[no_unique_address]] Field<3> Destroying;
    [[no_unique_address]] Field<4, Ref> Touched;    // with the other part
    [[no_unique_address]] Field<5, Ref> TouchEnded; // with the other part

    // Made on first need and kept from then on, so signal ids never restart.
    mutable Block* block_ = nullptr;
    Block& block() const;

private:
    template <int K> static constexpr std::size_t offset();
};

static_assert(std::is_standard_layout_v<InstanceSignals>);
static_assert(sizeof(InstanceSignals) == sizeof(void*), "the events take no room of their own");

template <int K> constexpr std::size_t InstanceSignals::offset() {
    if constexpr (K == 0)
        return offsetof(InstanceSignals, ChildAdded);
    else if constexpr (K == 1)
        return offsetof(InstanceSignals, ChildRemoved);
    else if constexpr (K == 2)
        return offsetof(InstanceSignals, Changed);
    else if constexpr (K == 3)
        return offsetof(InstanceSignals, Destroying);
    else if constexpr (K == 4)
        return offsetof(InstanceSignals, Touched);
    else
        return offsetof(InstanceSignals, TouchEnded);
}

} // namespace tessaline
