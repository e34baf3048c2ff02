// React binding of the review and approval queues over the fleet's chat rows.
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef } from "react";
import { reviewQueries } from "../gateway/api/reviews";
import { sessionQueries } from "../gateway/api/sessions";
import { queryKeys } from "../gateway/keys";
import { joinQueues, queueHosts, queueRefreshKey, readPendingApprovals, readReviewQueue, type QueueRow, type Queues } from "./model/queues";
import { useFleet } from "./useFleet";

// A failed query has no data: that machine's part of the queue is empty.
const dataOf = (results: Array<{ data?: unknown }>): unknown[] => results.map((r) => r.data);

/** The sidebar's rows with their review additions, the waiting list and the review list. */
export function useChatQueues(): Queues {
  const client = useQueryClient();
  const rows = useFleet((m) => m.fleetRows);
  const hostsKey = queueHosts(rows).join("\u0000");
  const hosts = useMemo(() => (hostsKey === "" ? [] : hostsKey.split("\u0000")), [hostsKey]);
  const approvals = useQueries({
    queries: hosts.map(sessionQueries.pendingApprovals),
    combine: dataOf,
  });
  const reviews = useQueries({
    queries: hosts.map(reviewQueries.queue),
    combine: dataOf,
  });
  const refresh = queueRefreshKey(rows);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    for (const h of hosts) {
      void client.invalidateQueries({ queryKey: queryKeys.pendingApprovals(h) });
      void client.invalidateQueries({ queryKey: queryKeys.reviewQueue(h) });
    }
  }, [client, hosts, refresh]);
  const previous = useRef(new Map<string, QueueRow>());
  return useMemo(() => {
    const a = new Map(hosts.map((h, i) => [h, readPendingApprovals(approvals[i])]));
    const r = new Map(hosts.map((h, i) => [h, readReviewQueue(reviews[i])]));
    const q = joinQueues(rows, r, a, previous.current);
    previous.current = q.byKey;
    return { rows: q.rows, waiting: q.waiting, review: q.review };
  }, [rows, hosts, approvals, reviews]);
}
