// React binding of the review and approval queues over the fleet's chat rows.
import { useQueries, useQueryClient } from "@tanstack/react-query";
import { useEffect, useMemo, useRef } from "react";
import { request } from "../gateway/client";
import { joinQueues, queueHosts, queueRefreshKey, readPendingApprovals, readReviewQueue, type QueueRow, type Queues } from "./model/queues";
import { useFleet } from "./useFleet";

export const approvalsKey = (host: string) => ["approval.pending", host];
export const reviewQueueKey = (host: string) => ["review.queue", host];
/** The machine's review queue: asked again when a chat's state moves, never stale by time. */
export const reviewQueueQuery = (host: string) => ({ queryKey: reviewQueueKey(host), queryFn: () => request(host, "review.queue", {}), retry: false, staleTime: Infinity });

// A failed query has no data: that machine's part of the queue is empty.
const dataOf = (results: Array<{ data?: unknown }>): unknown[] => results.map((r) => r.data);

/** The sidebar's rows with their review additions, the waiting list and the review list. */
export function useChatQueues(): Queues {
  const client = useQueryClient();
  const rows = useFleet((m) => m.fleetRows);
  const hostsKey = queueHosts(rows).join("\u0000");
  const hosts = useMemo(() => (hostsKey === "" ? [] : hostsKey.split("\u0000")), [hostsKey]);
  const approvals = useQueries({
    queries: hosts.map((h) => ({ queryKey: approvalsKey(h), queryFn: () => request(h, "approval.pending", {}), retry: false, staleTime: Infinity })),
    combine: dataOf,
  });
  const reviews = useQueries({
    queries: hosts.map(reviewQueueQuery),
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
      void client.invalidateQueries({ queryKey: approvalsKey(h) });
      void client.invalidateQueries({ queryKey: reviewQueueKey(h) });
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
