/*
 * Upper-cases a price's currency at construction, so comparing and writing see one form.
 */
#include "internal/produce/item.h"

#include "internal/produce/casemap.h"

namespace catalogue::produce {

MoneyValue::MoneyValue(std::int64_t amount, std::string_view currency)
    : amount_(amount), currency_(ToUpper(currency)) {}

}  // namespace catalogue::produce
