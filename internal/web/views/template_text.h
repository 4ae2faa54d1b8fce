#pragma once
// Template files as text, before the engine parses them: the named templates
// a file defines, the checks that keep data out of places where HTML escaping
// does not protect it, and the inlining of partials into one page template.
//
// A file defines templates between {{!define name}} and {{!end}} (both are
// mustache comments); a file without markers is one template. A template
// places another with {{> name}}; a page's template set is its layout, the
// shared partials and the page, where later definitions replace earlier ones,
// so a page can replace a layout's default block.

#include <map>
#include <string>
#include <string_view>

namespace corvanel::web::views::detail {

// Names that the renderer provides as section lambdas ({{#octicon}}…{{/octicon}}).
bool IsLambdaName(std::string_view name);

// Adds the templates of `file` to `defs` (replacing same-named ones). A file
// without markers becomes the template `whole`. Throws std::runtime_error
// "template <file>: <problem>" for a malformed file.
void AddDefinitions(std::map<std::string, std::string>& defs, std::string_view file, std::string_view text,
                    std::string_view whole);

// Refuses (std::runtime_error "template <file>: <problem>") a template that
// places a value inside <script> or <style>, in an on* or style attribute, in
// an unquoted attribute value, in an attribute-name position, unescaped inside
// an attribute, or in a URL attribute (href, src, action, …) unless the value
// starts with a fixed relative or http(s)/mailto/tel prefix or every value
// there is named …URL/…Url (the data bridge passes those through SafeURL);
// also refuses delimiter changes and lambdas used as plain values.
void Lint(std::string_view file, std::string_view text);

// The template `root` with every {{> name}} replaced by that template's text,
// recursively. Throws std::runtime_error for an unknown or recursive name.
std::string Expand(const std::map<std::string, std::string>& defs, std::string_view root);

}  // namespace corvanel::web::views::detail
