/*
 * Writes fitted models to a portable stream and rebuilds them, from shared matrix, vector and
 * Cholesky pieces up to a whole model of any method. Reading must follow the order of writing
 * exactly, since the values carry no labels. A model is stored as a presence byte, then the tag
 * and contents its encode() writes; read_model consumes both bytes and hands the rest to the
 * reader of that method.
 */
#include "model_codec.hpp"

#include <string>

namespace vz::surrogate {
namespace {

// Reaches the factor's stored state, which Eigen keeps protected.
struct LltAccess : Eigen::LLT<Matrix> {
  // Naming the member through the derived class is what makes the protected access legal; the
  // resulting pointer has the base's member type and so works on a plain LLT.
  static double l1_norm(const Eigen::LLT<Matrix>& llt) { return llt.*(&LltAccess::m_l1_norm); }
  // Sets by hand the state compute() would leave, so that solves accept the factor. Returning the
  // base type slices nothing off, as LltAccess adds no data.
  static Eigen::LLT<Matrix> make(Matrix factor, double l1_norm) {
    LltAccess a;
    a.m_matrix = std::move(factor);
    a.m_l1_norm = l1_norm;
    a.m_isInitialized = true;
    a.m_info = Eigen::Success;
    return a;
  }
};

}  // namespace

void write_matrix(PortableWriter& w, const Matrix& m) {
  w.u64(static_cast<std::uint64_t>(m.rows()));
  w.u64(static_cast<std::uint64_t>(m.cols()));
  // Cells go out in Eigen's default column-major order, which read_matrix relies on when it copies
  // them straight back.
  w.doubles({m.data(), static_cast<std::size_t>(m.size())});
}

Matrix read_matrix(PortableReader& r) {
  const std::uint64_t rows = r.u64();
  const std::uint64_t cols = r.u64();
  std::vector<double> cells = r.doubles();
  // Compares by division because rows * cols could overflow on damaged input. With 3 rows and 2
  // columns, 6 cells pass: 6 % 2 is 0 and 6 / 2 is 3. Zero columns are handled first to avoid
  // dividing by zero.
  const bool fits =
      cols == 0 ? cells.empty() : cells.size() % cols == 0 && cells.size() / cols == rows;
  if (!fits || rows > static_cast<std::uint64_t>(Eigen::Index(-1) >> 1))
    r.fail("is damaged: a matrix of " + std::to_string(rows) + " by " + std::to_string(cols) +
           " holds " + std::to_string(cells.size()) + " numbers");
  Matrix m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  std::copy(cells.begin(), cells.end(), m.data());
  return m;
}

void write_vector(PortableWriter& w, const Vector& v) {
  w.doubles({v.data(), static_cast<std::size_t>(v.size())});
}

// The length comes from the stored cells alone, so callers must check it against the model's other
// parts.
Vector read_vector(PortableReader& r) {
  std::vector<double> cells = r.doubles();
  Vector v(static_cast<Eigen::Index>(cells.size()));
  std::copy(cells.begin(), cells.end(), v.data());
  return v;
}

void write_llt(PortableWriter& w, const Eigen::LLT<Matrix>& llt) {
  write_matrix(w, llt.matrixLLT());
  w.f64(LltAccess::l1_norm(llt));
}

Eigen::LLT<Matrix> read_llt(PortableReader& r) {
  Matrix factor = read_matrix(r);
  if (factor.rows() != factor.cols()) r.fail("is damaged: a Cholesky factor is not square");
  const double l1 = r.f64();
  return LltAccess::make(std::move(factor), l1);
}

void write_model(PortableWriter& w, const std::shared_ptr<const Model>& model) {
  w.u8(model ? 1 : 0);
  if (model) model->encode(w);
}

std::shared_ptr<const Model> read_model(PortableReader& r) {
  const std::uint8_t present = r.u8();
  if (present > 1) r.fail("is damaged: bad surrogate model marker");
  if (present == 0) return nullptr;
  switch (read_enum(r, ModelTag::Polynomial, "surrogate method")) {
    case ModelTag::Kriging:
      return read_kriging_model(r);
    case ModelTag::LocalKriging:
      return read_local_kriging_model(r);
    case ModelTag::Rbf:
      return read_rbf_model(r);
    case ModelTag::Polynomial:
      return read_polynomial_model(r);
  }
  // Reached by tag 0 only: read_enum rejects values above the last tag but has no lower bound.
  r.fail("is damaged: unknown surrogate method 0");
}

}  // namespace vz::surrogate
