// What the user does to a message between chats from its delivery line: send it again (a retry
// the gateway may recognise by its request id, or a new copy) and check its delivery. Failures
// end in a toast and change nothing.
import type { CollabCalls } from "../gateway/api/collab";
import { checkedReceipt, checkedText, resendParams, retryRequestId } from "./model/agentMessages";
import type { AgentMessageEntry, Receipt } from "./model/timeline";

interface MessageActionDeps {
  collab: CollabCalls;
  toast(text: string): unknown;
  errorToast(text: string): void;
  /** "app-" and a random UUID. */
  requestId(): string;
  errorText(e: unknown): string;
}

export class MessageActions {
  readonly #host: string;
  readonly #session: string;
  readonly #d: MessageActionDeps;

  constructor(host: string, session: string, deps: MessageActionDeps) {
    this.#host = host;
    this.#session = session;
    this.#d = deps;
  }

  /** Sends a message that did not arrive again; with the receipt's request id the gateway sends it once at most. */
  retry(e: AgentMessageEntry, receipt: Receipt | undefined): Promise<boolean> {
    return this.#resend(e, retryRequestId(receipt, () => this.#d.requestId()));
  }

  /** Sends a new copy (a new request id): it may reach the chat a second time. */
  sendCopy(e: AgentMessageEntry): Promise<boolean> {
    return this.#resend(e, this.#d.requestId());
  }

  async #resend(e: AgentMessageEntry, requestId: string): Promise<boolean> {
    const params = resendParams(this.#session, e, requestId);
    if (!params) return false;
    try {
      await this.#d.collab.send(this.#host, params);
      return true;
    } catch (err) {
      this.#d.errorToast(`Couldn’t send: ${this.#d.errorText(err)}`);
      return false;
    }
  }

  /** Asks where the message is; the receipt found, or null when the check failed. */
  async check(e: AgentMessageEntry): Promise<Receipt | null> {
    const id = e.messageId;
    if (id === undefined) return null;
    try {
      const answer = await this.#d.collab.messageStatus(this.#host, this.#session, id);
      // An answer that is not this message's receipt says nothing about it: never "Delivered".
      const r = checkedReceipt(answer, id);
      if (!r) throw new Error("the gateway's answer is not this message's delivery receipt");
      this.#d.toast(checkedText(r));
      return r;
    } catch (err) {
      this.#d.errorToast(`Couldn’t check: ${this.#d.errorText(err)}`);
      return null;
    }
  }
}
