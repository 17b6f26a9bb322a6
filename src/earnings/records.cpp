/*
 * Converts the account, statistics and withdrawal records between JSON and C++ in both directions.
 * Reader specialisations take in a JSON value, and the to_json methods write the records out again
 * under the same key names. A field that is optional when read is written as null when absent, so
 * the key is still there. A new field therefore needs a line in both the reader and to_json.
 */
#include "earnings/records.hpp"

namespace orvanta::earnings {

namespace {

// Tests whether a value is present, not whether it is true or non-empty: a phoneBound of false is
// written as false and an empty nickname as "", while only a missing one becomes null. Both
// branches name the JSON type because the conditional operator needs a common type.
template <class T>
json::ordered_json or_null(const std::optional<T>& v) {
  return v ? json::ordered_json(*v) : json::ordered_json(nullptr);
}

// Keeps the order of the items and uses each one's own to_json. Starting from array() makes an
// empty list come out as [] and not as null, so a reader can loop over it without a check.
template <class T>
json::ordered_json array_of(const std::vector<T>& items) {
  json::ordered_json a = json::ordered_json::array();
  for (const auto& i : items) a.push_back(i.to_json());
  return a;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output; the same holds for the other to_json methods.
json::ordered_json UserInfo::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["userId"] = userId;
  j["nickname"] = or_null(nickname);
  j["phone"] = or_null(phone);
  j["phoneBound"] = or_null(phoneBound);
  j["wechatBound"] = or_null(wechatBound);
  j["wechatPayStatus"] = or_null(wechatPayStatus);
  j["avatarUrl"] = or_null(avatarUrl);
  return j;
}

// billingUnit is the one field that may be null here; the count, usage and earnings are written as
// they were read, with no conversion between units.
json::ordered_json ProductUsageStat::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["productCode"] = productCode;
  j["billingUnit"] = or_null(billingUnit);
  j["successCount"] = successCount;
  j["usage"] = usage;
  j["earnings"] = earnings;
  return j;
}

// totalCount is copied, not summed from the products' successCount, so the two need not agree.
json::ordered_json InferenceStats::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["totalCount"] = totalCount;
  j["products"] = array_of(products);
  return j;
}

// lastHeartbeatAt is null when the record carries no heartbeat time; status is present either way.
json::ordered_json NodeInfo::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["status"] = status;
  j["lastHeartbeatAt"] = or_null(lastHeartbeatAt);
  return j;
}

// The three figures are independent copies: none is worked out from the other two, so no rounding
// is added here.
json::ordered_json EarningsSummary::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["currentEarnings"] = currentEarnings;
  j["totalEarned"] = totalEarned;
  j["totalWithdrawn"] = totalWithdrawn;
  return j;
}

// The six nullable fields are the ones its reader marks optional, so a withdrawal without, say, a
// transfer number or a failure reason still converts, with null in those places.
json::ordered_json WithdrawalItem::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["id"] = id;
  j["amount"] = amount;
  j["status"] = status;
  j["transferNo"] = or_null(transferNo);
  j["failReason"] = or_null(failReason);
  j["snapshotBalance"] = or_null(snapshotBalance);
  j["periodStart"] = or_null(periodStart);
  j["periodEnd"] = or_null(periodEnd);
  j["withdrawnAt"] = or_null(withdrawnAt);
  j["createdAt"] = createdAt;
  return j;
}

// total is the received figure and not the length of items: a list can say total 45 and hold 20
// items.
json::ordered_json WithdrawalList::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["total"] = total;
  j["page"] = page;
  j["pageSize"] = pageSize;
  j["items"] = array_of(items);
  return j;
}

}  // namespace orvanta::earnings

using orvanta::Result;
using orvanta::json::RecordSpec;
using orvanta::json::Value;
namespace earnings = orvanta::earnings;

// Only userId is required, so an account with no nickname, phone or avatar still reads. The calls
// on r only describe the fields; the value v is not looked at until read_into, so every field must
// be registered before it.
Result<earnings::UserInfo> orvanta::json::Reader<earnings::UserInfo>::read(const Value& v) {
  earnings::UserInfo d;
  RecordSpec r("struct UserInfo");
  r.required("userId", d.userId);
  r.optional("nickname", d.nickname);
  r.optional("phone", d.phone);
  r.optional("phoneBound", d.phoneBound);
  r.optional("wechatBound", d.wechatBound);
  r.optional("wechatPayStatus", d.wechatPayStatus);
  r.optional("avatarUrl", d.avatarUrl);
  return r.read_into(v, d, /*allow_array=*/true);
}

// A product without a billing unit is accepted, but one without its count, usage or earnings is
// refused, so those never silently show as defaults.
Result<earnings::ProductUsageStat> orvanta::json::Reader<earnings::ProductUsageStat>::read(const Value& v) {
  earnings::ProductUsageStat d;
  RecordSpec r("struct ProductUsageStat");
  r.required("productCode", d.productCode);
  r.optional("billingUnit", d.billingUnit);
  r.required("successCount", d.successCount);
  r.required("usage", d.usage);
  r.required("earnings", d.earnings);
  return r.read_into(v, d, /*allow_array=*/true);
}

// Both keys are required; the elements of products have the reader above.
Result<earnings::InferenceStats> orvanta::json::Reader<earnings::InferenceStats>::read(const Value& v) {
  earnings::InferenceStats d;
  RecordSpec r("struct InferenceStats");
  r.required("totalCount", d.totalCount);
  r.required("products", d.products);
  return r.read_into(v, d, /*allow_array=*/true);
}

Result<earnings::NodeInfo> orvanta::json::Reader<earnings::NodeInfo>::read(const Value& v) {
  earnings::NodeInfo d;
  RecordSpec r("struct NodeInfo");
  r.required("status", d.status);
  r.optional("lastHeartbeatAt", d.lastHeartbeatAt);
  return r.read_into(v, d, /*allow_array=*/true);
}

// All three amounts are required: a reply lacking one is an error, not a summary with an empty
// figure.
Result<earnings::EarningsSummary> orvanta::json::Reader<earnings::EarningsSummary>::read(const Value& v) {
  earnings::EarningsSummary d;
  RecordSpec r("struct EarningsSummary");
  r.required("currentEarnings", d.currentEarnings);
  r.required("totalEarned", d.totalEarned);
  r.required("totalWithdrawn", d.totalWithdrawn);
  return r.read_into(v, d, /*allow_array=*/true);
}

// The required four identify and date the withdrawal; the rest may be absent. Moving a field
// between required and optional also means changing its member type and its or_null call in
// to_json.
Result<earnings::WithdrawalItem> orvanta::json::Reader<earnings::WithdrawalItem>::read(const Value& v) {
  earnings::WithdrawalItem d;
  RecordSpec r("struct WithdrawalItem");
  r.required("id", d.id);
  r.required("amount", d.amount);
  r.required("status", d.status);
  r.optional("transferNo", d.transferNo);
  r.optional("failReason", d.failReason);
  r.optional("snapshotBalance", d.snapshotBalance);
  r.optional("periodStart", d.periodStart);
  r.optional("periodEnd", d.periodEnd);
  r.optional("withdrawnAt", d.withdrawnAt);
  r.required("createdAt", d.createdAt);
  return r.read_into(v, d, /*allow_array=*/true);
}

// The paging figures are required along with the items, since to_json passes them on and nothing
// here could work them out.
Result<earnings::WithdrawalList> orvanta::json::Reader<earnings::WithdrawalList>::read(const Value& v) {
  earnings::WithdrawalList d;
  RecordSpec r("struct WithdrawalList");
  r.required("total", d.total);
  r.required("page", d.page);
  r.required("pageSize", d.pageSize);
  r.required("items", d.items);
  return r.read_into(v, d, /*allow_array=*/true);
}

// Read only: this record has a reader but no to_json here, as just its withdrawalId is taken from
// the reply.
Result<earnings::WithdrawalIdData> orvanta::json::Reader<earnings::WithdrawalIdData>::read(const Value& v) {
  earnings::WithdrawalIdData d;
  RecordSpec r("struct WithdrawalIdData");
  r.required("withdrawalId", d.withdrawalId);
  return r.read_into(v, d, /*allow_array=*/true);
}
