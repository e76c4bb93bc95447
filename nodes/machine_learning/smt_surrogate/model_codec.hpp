#pragma once

// The portable form of fitted models: each model writes a tag naming its
// method and then everything its predictions read, doubles as their bits, so
// that a model read back predicts exactly as the one written. Readers check
// every size against the others and refuse (PortableFormatError) what does
// not fit together rather than build a model that would read out of bounds.

#include <Eigen/Cholesky>
#include <cstdint>
#include <memory>

#include "model.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz::surrogate {

enum class ModelTag : std::uint8_t { Kriging = 1, LocalKriging = 2, Rbf = 3, Polynomial = 4 };

void write_matrix(PortableWriter& w, const Matrix& m);
Matrix read_matrix(PortableReader& r);
void write_vector(PortableWriter& w, const Vector& v);
Vector read_vector(PortableReader& r);

// A Cholesky factor as it was computed (the whole stored matrix and its
// norm), not factored again: a new factorisation need not give the same bits.
void write_llt(PortableWriter& w, const Eigen::LLT<Matrix>& llt);
Eigen::LLT<Matrix> read_llt(PortableReader& r);

// An enumeration stored as one byte; fails naming `what` when out of range.
template <class E>
E read_enum(PortableReader& r, E last, const char* what) {
  const std::uint8_t v = r.u8();
  if (v > static_cast<std::uint8_t>(last))
    r.fail(std::string("is damaged: unknown ") + what + " " + std::to_string(v));
  return static_cast<E>(v);
}

// A fitted model of any method (null allowed).
void write_model(PortableWriter& w, const std::shared_ptr<const Model>& model);
std::shared_ptr<const Model> read_model(PortableReader& r);

// Per method, after the tag.
std::shared_ptr<const Model> read_kriging_model(PortableReader& r);
std::shared_ptr<const Model> read_local_kriging_model(PortableReader& r);
std::shared_ptr<const Model> read_rbf_model(PortableReader& r);
std::shared_ptr<const Model> read_polynomial_model(PortableReader& r);

}  // namespace vz::surrogate
