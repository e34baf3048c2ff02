// The page's JavaScript heap as Chromium's heap profiler sees it after a full collection: which
// objects are still reachable from the page's roots (weak edges do not keep anything).
import type { Page } from "playwright-core";

interface Snapshot {
  snapshot: { meta: { node_fields: string[]; edge_fields: string[]; node_types: [string[]]; edge_types: [string[]] } };
  nodes: number[];
  edges: number[];
  strings: string[];
}

export interface Heap {
  /** How many reachable objects have every one of these property names. */
  reachableWith(props: readonly string[]): number;
}

export async function reachableHeap(page: Page): Promise<Heap> {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send("HeapProfiler.enable");
    // Twice: what the first collection's finalizers release goes in the second.
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.send("HeapProfiler.collectGarbage");
    const chunks: string[] = [];
    cdp.on("HeapProfiler.addHeapSnapshotChunk", (e: { chunk: string }) => chunks.push(e.chunk));
    await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
    return readHeap(JSON.parse(chunks.join("")) as Snapshot);
  } finally {
    await cdp.detach();
  }
}

function readHeap(s: Snapshot): Heap {
  const { node_fields: nf, edge_fields: ef, edge_types: [edgeTypes] } = s.snapshot.meta;
  const nodeWidth = nf.length;
  const edgeWidth = ef.length;
  const edgeCount = nf.indexOf("edge_count");
  const edgeType = ef.indexOf("type");
  const edgeName = ef.indexOf("name_or_index");
  const edgeTo = ef.indexOf("to_node");
  const weak = edgeTypes.indexOf("weak");
  const property = edgeTypes.indexOf("property");
  const count = s.nodes.length / nodeWidth;
  const firstEdge = new Uint32Array(count + 1);
  for (let n = 0, e = 0; n < count; n += 1) {
    firstEdge[n] = e;
    e += s.nodes[n * nodeWidth + edgeCount]! * edgeWidth;
    firstEdge[n + 1] = e;
  }
  // Node 0 is the snapshot's root.
  const reached = new Uint8Array(count);
  reached[0] = 1;
  const queue = [0];
  for (let head = 0; head < queue.length; head += 1) {
    const n = queue[head]!;
    for (let e = firstEdge[n]!; e < firstEdge[n + 1]!; e += edgeWidth) {
      if (s.edges[e + edgeType] === weak) continue;
      const to = s.edges[e + edgeTo]! / nodeWidth;
      if (reached[to]) continue;
      reached[to] = 1;
      queue.push(to);
    }
  }
  return {
    reachableWith(props) {
      const wanted = new Set(props);
      let found = 0;
      for (let n = 0; n < count; n += 1) {
        if (!reached[n]) continue;
        let has = 0;
        for (let e = firstEdge[n]!; e < firstEdge[n + 1]!; e += edgeWidth) {
          if (s.edges[e + edgeType] === property && wanted.has(s.strings[s.edges[e + edgeName]!]!)) has += 1;
        }
        if (has === wanted.size) found += 1;
      }
      return found;
    },
  };
}
