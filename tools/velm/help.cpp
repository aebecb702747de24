// Help texts the parser cannot derive: the words of a form that takes everything after its
// options as they stand (velm run), shown in its usage line and its Positionals section.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace velm::cli {
namespace {

class WordsFormatter : public CLI::Formatter {
 public:
  WordsFormatter(std::string usage, std::vector<std::pair<std::string, std::string>> words)
      : usage_(std::move(usage)), words_(std::move(words)) {}

  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string line = CLI::Formatter::make_usage(app, std::move(name));
    // The base ends the line with a line feed.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line + " " + usage_ + "\n";
  }

  std::string make_positionals(const CLI::App* app) const override {
    std::string out = CLI::Formatter::make_positionals(app);
    if (out.empty()) out = "\nPositionals:\n";
    for (const auto& [word, text] : words_) out += make_option_name_part(word, text);
    return out;
  }

 private:
  std::string make_option_name_part(const std::string& word, const std::string& text) const {
    std::string line = "  " + word;
    const std::size_t width = get_column_width();
    line += line.size() < width ? std::string(width - line.size(), ' ') : std::string(" ");
    return line + text + "\n";
  }

  std::string usage_;
  std::vector<std::pair<std::string, std::string>> words_;
};

}  // namespace

void describe_words(CLI::App& form, std::string usage,
                    std::vector<std::pair<std::string, std::string>> words) {
  form.formatter(std::make_shared<WordsFormatter>(std::move(usage), std::move(words)));
}

}  // namespace velm::cli
