// The page's one way in. Everything it needs stays inside the closure; the
// window reaches it through __VELMARIND_NATIVE__, which only it calls.
(() => {
  "use strict";
  if (window.__VELMARIND__) return;
  const handler = window.webkit.messageHandlers.velmarind;
  const text = (value) => (value instanceof Error ? value.message : String(value));

  // The channels travel by name inside the arguments; the call lists the
  // ones that are real, so a string that merely looks like one names nothing.
  let Channel;
  const post = (call, args) => {
    let message;
    try {
      const channels = [];
      const argsText = JSON.stringify(args === undefined ? {} : args, function (key, value) {
        if (this[key] instanceof Channel) channels.push(this[key].id);
        return value;
      });
      const envelope = { call: String(call), args: argsText };
      if (channels.length > 0) envelope.channels = channels;
      message = JSON.stringify(envelope);
    } catch (error) {
      return Promise.reject(text(error));
    }
    return handler.postMessage(message).then(
      (replyText) => {
        const reply = JSON.parse(replyText);
        if (Object.prototype.hasOwnProperty.call(reply, "error")) throw reply.error;
        // A large answer comes as response bodies, read off the script's
        // thread side by side and joined in order.
        if (Object.prototype.hasOwnProperty.call(reply, "fetch")) {
          const pieces = reply.fetch.map((address) => fetch(address).then((response) => {
            if (!response.ok) throw "No se pudo leer la respuesta del programa.";
            return response.text();
          }));
          return Promise.all(pieces).then((texts) => JSON.parse(texts.join("")), (error) => { throw text(error); });
        }
        return reply.ok;
      },
      (error) => { throw text(error); });
  };

  // Native sends carry a per-channel index; messages are handed on strictly
  // in that order, and a channel is dropped after its last message.
  const channels = new Map();
  let nextChannelId = 1;
  Channel = class {
    #id;
    constructor(onMessage) {
      if (typeof onMessage !== "function") throw new TypeError("Channel needs a message handler");
      this.#id = nextChannelId++;
      channels.set(this.#id, { onMessage, next: 0, pending: new Map(), end: null });
    }
    get id() { return this.#id; }
    toJSON() { return "__CHANNEL__:" + this.#id; }
  };
  const settle = (id, state) => {
    if (state.end !== null && state.next >= state.end) channels.delete(id);
  };
  const deliver = (id, index, value) => {
    const state = channels.get(id);
    if (!state || index < state.next) return;
    state.pending.set(index, value);
    while (state.pending.has(state.next)) {
      const message = state.pending.get(state.next);
      state.pending.delete(state.next);
      state.next += 1;
      try { state.onMessage(message); } catch (error) { console.error(error); }
    }
    settle(id, state);
  };
  const deliverAll = (id, first, values) => {
    for (let k = 0; k < values.length; k += 1) deliver(id, first + k, values[k]);
  };
  const end = (id, count) => {
    const state = channels.get(id);
    if (!state) return;
    state.end = count;
    settle(id, state);
  };

  const listeners = new Map();
  const listen = async (event, onEvent) => {
    if (typeof onEvent !== "function") throw "listen needs an event handler";
    const id = await post("event:listen", { event });
    listeners.set(id, onEvent);
    return async () => {
      listeners.delete(id);
      await post("event:unlisten", { event, id });
    };
  };
  const emit = (id, payload) => {
    const onEvent = listeners.get(id);
    if (!onEvent) return;
    try { onEvent(payload); } catch (error) { console.error(error); }
  };

  const dialog = Object.freeze({
    open: (options) => post("dialog:open", {
      multiple: Boolean(options && options.multiple),
      directory: Boolean(options && options.directory),
    }),
  });

  Object.defineProperty(window, "__VELMARIND__", {
    value: Object.freeze({ invoke: (command, args) => post(command, args), Channel, listen, dialog }),
  });
  Object.defineProperty(window, "__VELMARIND_NATIVE__", {
    value: Object.freeze({ deliver, deliverAll, end, emit }),
  });
})();
