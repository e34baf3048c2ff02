// The machines the screens offer: the machine registry's hosts with their connection state.
import { useStore } from "zustand";
import { useHosts } from "../machines";
import { connectSandbox } from "../machines";
import { hostConnectionStore } from "../stores/hostConnection";
import { healthOf, type Health } from "../stores/model/hostConnection";
import { hostLabel } from "../machines/model";
import { memberOf } from "../gateway/model/errors";

export interface Machine {
  id: string;
  name: string;
  kind: "local" | "p2p";
  health: Health;
  blocked: boolean;
  compatText: string;
}

function compatOf(record: unknown): { blocked: boolean; text: string } {
  const state = memberOf(record, "state");
  if (state === "incompatible") return { blocked: true, text: "gateway incompatible" };
  if (state === "too_old") return { blocked: true, text: "gateway out of date" };
  return { blocked: false, text: "" };
}

export function useMachines(): Machine[] {
  const hosts = useHosts();
  const conn = useStore(hostConnectionStore, (s) => s.conn);
  const compat = useStore(hostConnectionStore, (s) => s.compat);
  return hosts.map((h) => {
    const c = compatOf(compat[h.id]);
    return { id: h.id, name: hostLabel(h.id, h.label), kind: h.kind, health: healthOf(conn[h.id]), blocked: c.blocked, compatText: c.text };
  });
}

export const isUsable = (m: Machine) => m.health === "up" && !m.blocked;

export const connectMachine = (id: string) => connectSandbox(id);
