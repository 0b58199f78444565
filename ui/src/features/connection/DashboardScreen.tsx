import { useConnection } from "./ConnectionProvider";

// Placeholder until the connection screen is built.
export function DashboardScreen() {
  const { status } = useConnection();
  return <p style={{ padding: "2rem", color: "#fff" }}>{status}</p>;
}
