#pragma once
// The account and earnings records the platform sends and the page receives unchanged. Read
// strictly (object or array form); written with every key in declared order, null for an
// absent optional value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace orvanta::earnings {

struct UserInfo {
  std::int64_t userId = 0;
  std::optional<std::string> nickname;
  std::optional<std::string> phone;
  std::optional<bool> phoneBound;
  std::optional<bool> wechatBound;
  std::optional<std::string> wechatPayStatus;
  std::optional<std::string> avatarUrl;
  json::ordered_json to_json() const;
};

struct ProductUsageStat {
  std::string productCode;
  std::optional<std::string> billingUnit;
  std::int64_t successCount = 0;
  std::int64_t usage = 0;
  double earnings = 0;
  json::ordered_json to_json() const;
};

struct InferenceStats {
  std::int64_t totalCount = 0;
  std::vector<ProductUsageStat> products;
  json::ordered_json to_json() const;
};

struct NodeInfo {
  std::string status;
  std::optional<std::string> lastHeartbeatAt;
  json::ordered_json to_json() const;
};

struct EarningsSummary {
  double currentEarnings = 0;
  double totalEarned = 0;
  double totalWithdrawn = 0;
  json::ordered_json to_json() const;
};

struct WithdrawalItem {
  std::int64_t id = 0;
  std::string amount;
  std::string status;
  std::optional<std::string> transferNo;
  std::optional<std::string> failReason;
  std::optional<std::string> snapshotBalance;
  std::optional<std::string> periodStart;
  std::optional<std::string> periodEnd;
  std::optional<std::string> withdrawnAt;
  std::string createdAt;
  json::ordered_json to_json() const;
};

struct WithdrawalList {
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t pageSize = 0;
  std::vector<WithdrawalItem> items;
  json::ordered_json to_json() const;
};

struct WithdrawalIdData {
  std::int64_t withdrawalId = 0;
};

}  // namespace orvanta::earnings

template <>
struct orvanta::json::Reader<orvanta::earnings::UserInfo> {
  static Result<orvanta::earnings::UserInfo> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::earnings::ProductUsageStat> {
  static Result<orvanta::earnings::ProductUsageStat> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::earnings::InferenceStats> {
  static Result<orvanta::earnings::InferenceStats> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::earnings::NodeInfo> {
  static Result<orvanta::earnings::NodeInfo> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::earnings::EarningsSummary> {
  static Result<orvanta::earnings::EarningsSummary> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::earnings::WithdrawalItem> {
  static Result<orvanta::earnings::WithdrawalItem> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::earnings::WithdrawalList> {
  static Result<orvanta::earnings::WithdrawalList> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::earnings::WithdrawalIdData> {
  static Result<orvanta::earnings::WithdrawalIdData> read(const Value& v);
};
