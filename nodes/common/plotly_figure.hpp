#pragma once

// A Plotly figure ({"data": [...], "layout": {...}}) as a node value: its
// JSON text, written once and shared by the output, the cache and every
// answer that serves it. The browser's plot viewer draws any output of this
// shape, whichever node type made it.

#include <memory>
#include <string>

#include "vurozivoze/nodes/node_value.hpp"
#include "vurozivoze/nodes/portable_value.hpp"

namespace vz::nodes {

class PlotlyFigure : public CustomValue {
 public:
  explicit PlotlyFigure(std::string json) : json_(std::move(json)) {}
  static constexpr std::string_view value_type_name = "PlotlyFigure";
  std::string type_name() const override { return std::string(value_type_name); }
  void write_json(JsonWriter& w) const override { w.raw_value(json_); }
  std::size_t byte_size() const override { return json_.capacity(); }
  const std::string& json() const { return json_; }

  // The portable form: the JSON text as it is.
  void encode(PortableWriter& w) const { w.string(json_); }
  static std::shared_ptr<const PlotlyFigure> decode(PortableReader& r) {
    return std::make_shared<const PlotlyFigure>(r.string());
  }

 private:
  std::string json_;
};

}  // namespace vz::nodes
