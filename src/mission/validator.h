#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::mission {

// A refused script; what() is the operator's message.
class AlgorithmValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct MissionKeyword;

// The accepted tree: calls, names and literals only.
struct MissionNode {
    enum class Type { Call, Name, Str, Int, Float, Bool, None, List, Tuple };
    Type type = Type::None;
    int line = 0;
    std::string text;       // Call and Name: the identifier; Str: the value; Int: the literal as written
    long long int_value = 0;
    bool int_is_big = false;  // beyond 64 bits: only `text` holds it
    double float_value = 0.0;
    bool bool_value = false;
    std::vector<MissionNode> items;                                // Call arguments; List/Tuple elements
    std::vector<MissionKeyword> keywords;                          // Call keyword arguments
};

struct MissionKeyword {
    std::string name;
    MissionNode value;
};

// The statements of an accepted script, each an expression (Module/Expr).
struct MissionModule {
    std::vector<MissionNode> body;
};

// The fourteen mission API names.
const std::set<std::string>& mission_api_names();

MissionModule validate_algorithm_source(std::string_view source, const std::set<std::string>& allowed_calls);

class AlgorithmSourceValidator {
public:
    explicit AlgorithmSourceValidator(std::set<std::string> allowed_calls) : allowed_(std::move(allowed_calls)) {}
    MissionModule validate(std::string_view source) const { return validate_algorithm_source(source, allowed_); }

private:
    std::set<std::string> allowed_;
};

}  // namespace nimbrel::mission
