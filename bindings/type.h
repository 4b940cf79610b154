// The Python `Type`: the enum of node types, whose members compare equal to
// the core's type codes.
#ifndef RAVIK_BINDINGS_TYPE_H
#define RAVIK_BINDINGS_TYPE_H

#include <pybind11/pybind11.h>

#include "instances.h"
#include "ravik.h"

/** The member names of `Type`, by type code; representations spell types the same way. */
inline constexpr const char *type_names[RAVIK_OBJECT + 1] = {"NULL", "BOOL", "NUMBER", "STRING", "ARRAY", "OBJECT"};

/** Registers `Type` with its members, exported into `module` as well. */
pybind11::enum_<ravik_type_t> define_type(pybind11::module_ &module);

/**
 * Answers `==` and `!=` between a member and a member or an `int` in C, with
 * the results of the pybind11 operators, which answer every other comparison.
 */
void install_type_comparison(pybind11::enum_<ravik_type_t> &type_enum);

/** A node type on its way to Python as the registered `Type` member itself. */
struct TypeMember {
    ravik_type_t type;
};

namespace pybind11::detail {

template <>
struct type_caster<TypeMember> {
    PYBIND11_TYPE_CASTER(TypeMember, const_name("ravik.Type"));

    bool load(handle, bool) { return false; }

    static handle cast(TypeMember member, return_value_policy policy, handle parent) {
        const auto code = static_cast<unsigned>(member.type);
        if (code > RAVIK_OBJECT) {  // no node carries such a code; kept total all the same
            return make_caster<ravik_type_t>::cast(member.type, policy, parent);
        }
        return Py_NewRef(module_types().type_members[code]);
    }
};

}  // namespace pybind11::detail

#endif
