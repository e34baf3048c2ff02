// The ports watched for forwarding. Its screens (ForwardEngine, PortsSection) are loaded on
// demand and imported by their own module.
export { watchPorts, watchedHosts } from "./portsRuntime";
