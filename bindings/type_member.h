// Returning `Type` members themselves rather than new enum objects.
#ifndef RAVIK_BINDINGS_TYPE_MEMBER_H
#define RAVIK_BINDINGS_TYPE_MEMBER_H

#include <pybind11/pybind11.h>

#include "ravik.h"

/**
 * A node type on its way to Python as the registered `Type` member of that
 * value. Casting a plain `ravik_type_t` builds a new enum object on every
 * call, which made `Value.type` the slowest read of a walk; the member
 * already exists, so handing it out costs one attribute lookup, and
 * `value.type is ravik.NUMBER` holds.
 */
struct TypeMember {
    ravik_type_t type;
};

namespace pybind11::detail {

template <>
struct type_caster<TypeMember> {
    PYBIND11_TYPE_CASTER(TypeMember, const_name("ravik.Type"));

    bool load(handle, bool) { return false; }

    static handle cast(TypeMember member, return_value_policy, handle) {
        static constexpr const char *names[] = {"NULL", "BOOL", "NUMBER", "STRING", "ARRAY", "OBJECT"};
        const int index = static_cast<int>(member.type);
        if (index < 0 || index > 5) return pybind11::cast(member.type).release();
        const handle enum_type = get_type_handle(typeid(ravik_type_t), true);
        return object(enum_type.attr(names[index])).release();
    }
};

}  // namespace pybind11::detail

#endif
